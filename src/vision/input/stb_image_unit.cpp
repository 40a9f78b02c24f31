// stb_image, compiled once here with only the readers pictures need. Its
// failure reason is kept per thread (the library's thread-local form, on by
// default in C++).
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#include <stb/stb_image.h>
