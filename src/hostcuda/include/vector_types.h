// Host flavour: CUDA's built-in vector types, dim3 and the make_ helpers.
#pragma once

// Generates CUDA's small vector structs and their make_ functions from four macros, one per
// component count, then builds dim3 on top of uint3. T is the component type and N the name
// prefix; they are separate because a type such as unsigned char is two tokens and can't be pasted
// into a name. The macros are undefined after use, so they don't leak into including files.
#define HOSTCUDA_VEC1(T, N, A)                       \
  struct alignas(A) N##1 { T x; };                   \
  inline N##1 make_##N##1(T x) { return N##1{x}; }
#define HOSTCUDA_VEC2(T, N, A)                                        \
  struct alignas(A) N##2 { T x, y; };                                 \
  inline N##2 make_##N##2(T x, T y) { return N##2{x, y}; }
// Takes no alignment: a three-component vector keeps its component's own, so float3 is 12 bytes
// and arrays of it are packed.
#define HOSTCUDA_VEC3(T, N)                                                  \
  struct N##3 { T x, y, z; };                                                \
  inline N##3 make_##N##3(T x, T y, T z) { return N##3{x, y, z}; }
#define HOSTCUDA_VEC4(T, N, A)                                                       \
  struct alignas(A) N##4 { T x, y, z, w; };                                          \
  inline N##4 make_##N##4(T x, T y, T z, T w) { return N##4{x, y, z, w}; }

// The last argument equals the whole vector's size, for example 4 * 2 = 8 for short4, so these
// structs have no padding.
HOSTCUDA_VEC1(signed char, char, 1)
HOSTCUDA_VEC2(signed char, char, 2)
HOSTCUDA_VEC3(signed char, char)
HOSTCUDA_VEC4(signed char, char, 4)
HOSTCUDA_VEC1(unsigned char, uchar, 1)
HOSTCUDA_VEC2(unsigned char, uchar, 2)
HOSTCUDA_VEC3(unsigned char, uchar)
HOSTCUDA_VEC4(unsigned char, uchar, 4)
HOSTCUDA_VEC1(short, short, 2)
HOSTCUDA_VEC2(short, short, 4)
HOSTCUDA_VEC3(short, short)
HOSTCUDA_VEC4(short, short, 8)
HOSTCUDA_VEC1(unsigned short, ushort, 2)
HOSTCUDA_VEC2(unsigned short, ushort, 4)
HOSTCUDA_VEC3(unsigned short, ushort)
HOSTCUDA_VEC4(unsigned short, ushort, 8)
HOSTCUDA_VEC1(int, int, 4)
HOSTCUDA_VEC2(int, int, 8)
HOSTCUDA_VEC3(int, int)
HOSTCUDA_VEC4(int, int, 16)
HOSTCUDA_VEC1(unsigned int, uint, 4)
HOSTCUDA_VEC2(unsigned int, uint, 8)
HOSTCUDA_VEC3(unsigned int, uint)
HOSTCUDA_VEC4(unsigned int, uint, 16)
HOSTCUDA_VEC1(long long, longlong, 8)
HOSTCUDA_VEC2(long long, longlong, 16)
HOSTCUDA_VEC1(unsigned long long, ulonglong, 8)
HOSTCUDA_VEC2(unsigned long long, ulonglong, 16)
HOSTCUDA_VEC1(float, float, 4)
HOSTCUDA_VEC2(float, float, 8)
HOSTCUDA_VEC3(float, float)
HOSTCUDA_VEC4(float, float, 16)
HOSTCUDA_VEC1(double, double, 8)
HOSTCUDA_VEC2(double, double, 16)

#undef HOSTCUDA_VEC1
#undef HOSTCUDA_VEC2
#undef HOSTCUDA_VEC3
#undef HOSTCUDA_VEC4

struct dim3 {
  unsigned int x, y, z;
  // Omitted extents default to 1, not 0, so dim3(8) is {8, 1, 1} and x * y * z stays 8. Not being
  // explicit, it also lets a plain integer be passed as a dim3.
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};
