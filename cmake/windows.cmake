# The 64-bit Windows build (the `windows` preset, cmake/mingw-w64.cmake): the platform library
# with the Windows forms of its services and the platform tests that run under Wine. With
# TREVIK_WINDOWS_TREE the rest of the host flavour is built as well, through the same folder
# rules as the Linux build: every library of src (the CUDA stand-in, the kernels, the models, the
# programs), `trevik.exe` and the tools (trevik-bench, trevik-probe, trevik-vision and
# trevik-packgen), with the stand-in's own Windows tests; the tree's other tests and the
# benchmarks stay Linux-only.

get_filename_component(TREVIK_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
option(TREVIK_WINDOWS_TREE "Windows: build every library of src and trevik.exe, not only the platform library" OFF)

if(TREVIK_WINDOWS_TREE)
  # The programs built here run on other machines than the one building them: the device code
  # keeps the C library's fmaf (the stand-in's own on Windows, fma_win32.cpp) rather than the
  # building machine's FMA instructions, and the check that would start a program under Wine at
  # configure time is not made.
  set(TREVIK_HOST_CPU_FMA_F16C OFF CACHE INTERNAL "")
  include(${CMAKE_CURRENT_LIST_DIR}/trevik.cmake)
  # The third-party pieces Debian ships no MinGW build of, header-only from its Linux headers:
  # xxHash inlined into the one source that hashes with it, stb_image compiled in its own unit
  # as on Linux. The folder holds links to those headers alone, so that no other Linux header
  # comes into reach of the cross compiler.
  set(TREVIK_WINDOWS_THIRD_PARTY ${CMAKE_BINARY_DIR}/third_party_include)
  set(TREVIK_XXHASH_HEADER /usr/include/xxhash.h CACHE FILEPATH "xxHash's header (used header-only on Windows)")
  set(TREVIK_STB_FOLDER /usr/include/stb CACHE PATH "stb's headers")
  foreach(needed ${TREVIK_XXHASH_HEADER} ${TREVIK_STB_FOLDER}/stb_image.h)
    if(NOT EXISTS ${needed})
      message(FATAL_ERROR "the Windows build of the tree needs ${needed} (Debian: libxxhash-dev, libstb-dev)")
    endif()
  endforeach()
  file(MAKE_DIRECTORY ${TREVIK_WINDOWS_THIRD_PARTY}/stb)
  file(CREATE_LINK ${TREVIK_XXHASH_HEADER} ${TREVIK_WINDOWS_THIRD_PARTY}/xxhash.h SYMBOLIC)
  file(CREATE_LINK ${TREVIK_STB_FOLDER}/stb_image.h ${TREVIK_WINDOWS_THIRD_PARTY}/stb/stb_image.h SYMBOLIC)
  add_library(xxhash INTERFACE)
  target_include_directories(xxhash SYSTEM INTERFACE ${TREVIK_WINDOWS_THIRD_PARTY})
  target_compile_definitions(xxhash INTERFACE XXH_INLINE_ALL)
  target_include_directories(trevik_options SYSTEM INTERFACE ${TREVIK_WINDOWS_THIRD_PARTY})
  # MinGW's GCC checks a function marked format(printf) against the C runtime's own formats,
  # which lack %zu and %lld, though the calls reach MinGW's C99 printf (below): the format checks
  # are the Linux build's.
  target_compile_options(trevik_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-format>)
else()
  add_library(trevik_options INTERFACE)
  option(TREVIK_WERROR "treat warnings in our own code as errors" ON)
  target_compile_options(trevik_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -ffp-contract=off>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<BOOL:${TREVIK_WERROR}>>:-Werror>)
  target_include_directories(trevik_options INTERFACE ${TREVIK_ROOT}/include ${TREVIK_ROOT}/src)
  target_link_libraries(trevik_options INTERFACE Threads::Threads)
endif()
# Windows 10 and later: PrefetchVirtualMemory, SetProcessInformation, the processor-group calls.
# MinGW-w64's own printf family (C99 formats such as %zu and %lld, which the C runtime's lacks).
target_compile_definitions(trevik_options INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE
  WIN32_LEAN_AND_MEAN NOMINMAX __USE_MINGW_ANSI_STDIO=1)

if(TREVIK_WINDOWS_TREE)
  # Every folder of src and tools, as the Linux build adds them (src/platform's among them).
  trevik_add_folders(src tools)
  # The engine's threads get the Linux build's usual 8 MiB of stack (MinGW's default is 2 MiB;
  # threads made without a size take the program's).
  target_link_options(trevik PRIVATE -Wl,--stack,8388608)
else()
  # The platform sources built for Windows: every source of src/platform (its GPU layer, which
  # needs the CUDA stand-in, comes with the tree). The *_win32.cpp files hold the Windows forms
  # of the services; the other sources keep theirs under _WIN32.
  file(GLOB TREVIK_WINDOWS_PLATFORM_SOURCES CONFIGURE_DEPENDS ${TREVIK_ROOT}/src/platform/*.cpp)
  list(SORT TREVIK_WINDOWS_PLATFORM_SOURCES)
  add_library(trevik_platform STATIC ${TREVIK_WINDOWS_PLATFORM_SOURCES})
  target_link_libraries(trevik_platform PUBLIC trevik_options)
endif()
target_link_libraries(trevik_platform PUBLIC advapi32 psapi)
if(NOT TREVIK_BUILD_TESTS)
  return()
endif()
enable_testing()

# GoogleTest from Debian's sources (no MinGW build of it is packaged).
set(TREVIK_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${TREVIK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The platform tests that hold no POSIX call (the same sources the Linux build runs; the control-
# group readers' tests build POSIX trees and paths, which Windows does not have) and the Windows
# forms' own tests (tests/platform/windows).
set(TREVIK_WINDOWS_PLATFORM_TESTS cpu_name_test.cpp memory_pressure_test.cpp text_test.cpp)
list(TRANSFORM TREVIK_WINDOWS_PLATFORM_TESTS PREPEND ${TREVIK_ROOT}/tests/platform/)
file(GLOB windows_tests CONFIGURE_DEPENDS ${TREVIK_ROOT}/tests/platform/windows/*.cpp)
list(SORT windows_tests)
add_executable(test_platform ${TREVIK_WINDOWS_PLATFORM_TESTS} ${windows_tests})
target_link_libraries(test_platform PRIVATE trevik_platform gtest gtest_main)
target_compile_options(test_platform PRIVATE $<$<CONFIG:Release>:-Og>)

# A small DLL for the library-loading tests, built twice; the tests copy the builds into
# temporary folders under one file name.
foreach(ident one two)
  add_library(trevik_probe_${ident} SHARED ${TREVIK_ROOT}/tests/platform/dll/probe.c)
  target_compile_definitions(trevik_probe_${ident} PRIVATE TREVIK_PROBE_IDENT="${ident}")
  set_target_properties(trevik_probe_${ident} PROPERTIES PREFIX "")
  add_dependencies(test_platform trevik_probe_${ident})
endforeach()
target_compile_definitions(test_platform PRIVATE
  TREVIK_PROBE_ONE="$<TARGET_FILE_NAME:trevik_probe_one>"
  TREVIK_PROBE_TWO="$<TARGET_FILE_NAME:trevik_probe_two>")

# The whole program under Wine as one test (CMAKE_CROSSCOMPILING_EMULATOR, from the toolchain
# file), started in the build folder so that the probe DLLs sit beside it.
add_test(NAME test_platform COMMAND test_platform WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
set_tests_properties(test_platform PROPERTIES TIMEOUT 300)

# The CUDA stand-in's own Windows tests (its fibers, thread-local storage and fma), with the tree.
if(TREVIK_WINDOWS_TREE)
  file(GLOB hostcuda_windows_tests CONFIGURE_DEPENDS ${TREVIK_ROOT}/tests/hostcuda/windows/*.cu)
  list(SORT hostcuda_windows_tests)
  add_executable(test_hostcuda_windows ${hostcuda_windows_tests})
  target_link_libraries(test_hostcuda_windows PRIVATE trevik_options trevik_flavour gtest gtest_main)
  trevik_device_target(test_hostcuda_windows PRIVATE)
  add_test(NAME test_hostcuda_windows COMMAND test_hostcuda_windows)
  set_tests_properties(test_hostcuda_windows PROPERTIES TIMEOUT 300)
endif()
