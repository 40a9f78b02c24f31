# Build helpers shared by every folder.

get_filename_component(TREVIK_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# Options for our own code: warnings are errors.
add_library(trevik_options INTERFACE)
option(TREVIK_WERROR "treat warnings in our own code as errors" ON)
target_compile_options(trevik_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -ffp-contract=off>
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<BOOL:${TREVIK_WERROR}>>:-Werror>
  $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-Wall,-Wextra --expt-relaxed-constexpr>)
# GCC collects its own garbage first once its heap reaches 128 MB (its default on a machine of
# this size), then again each time the heap doubles; our larger units (the tests' batches, the
# instance batches, the instruction-set builds) spend 3-12% of their compile time in those
# collections. A first collection at 512 MB leaves the objects byte for byte the same (the
# parameter only paces the collector) and raises a large unit's peak memory to about 1.2 GB, well
# within two compile jobs' share of a CI machine. Every C++ unit gets it in both flavours, so that
# the cuda build still reuses the host build's cached objects (clang, which builds the fuzz
# preset, has no such parameter).
target_compile_options(trevik_options INTERFACE
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:--param=ggc-min-heapsize=524288>)
target_include_directories(trevik_options INTERFACE ${TREVIK_ROOT}/include ${TREVIK_ROOT}/src)
target_link_libraries(trevik_options INTERFACE Threads::Threads ${CMAKE_DL_LIBS})

# A C++ source compiles with the same command line in both flavours unless it needs the flavour,
# so that ccache (with CCACHE_BASEDIR at the checkout) reuses in the cuda build what the host build
# compiled. Two things would differ otherwise:
# - the flavour macro: only device sources, tests and the few C++ sources that name it get it
#   (trevik_flavour_macro below);
# - the device headers' folder (the CUDA toolkit's or the stand-in's): both flavours reach it as
#   the same folder of the build, a link to the flavour's headers, and ccache rewrites its path
#   relative to the build folder. A source that includes no device header then hashes alike in
#   both, one that does sees other header contents and compiles again, as it must.
if(TREVIK_FLAVOUR STREQUAL "cuda")
  set(TREVIK_FLAVOUR_MACRO TREVIK_FLAVOUR_CUDA=1)
else()
  set(TREVIK_FLAVOUR_MACRO TREVIK_FLAVOUR_HOST=1)
endif()
set(TREVIK_DEVICE_INCLUDE ${CMAKE_BINARY_DIR}/device_include)
add_library(trevik_device_headers INTERFACE)
target_include_directories(trevik_device_headers INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:${TREVIK_DEVICE_INCLUDE}>)

# Targets that use the flavour macro throughout (the tests) link this.
add_library(trevik_flavour INTERFACE)
target_compile_definitions(trevik_flavour INTERFACE ${TREVIK_FLAVOUR_MACRO})

# Gives the flavour macro to the given sources of a target.
function(trevik_flavour_macro target)
  foreach(s IN LISTS ARGN)
    set_property(SOURCE ${s} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_DEFINITIONS
      ${TREVIK_FLAVOUR_MACRO})
  endforeach()
endfunction()

# Gives the flavour macro to those C++ sources of a target that name it (device sources get it
# from trevik_device_sources). Headers outside the tests do not name it (the flavour_macro test
# checks), so a source's own text tells whether it needs it.
function(trevik_flavour_macro_where_named target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(s IN LISTS srcs)
    if(s MATCHES "\\.(cpp|c)$")
      if(NOT IS_ABSOLUTE ${s})
        set(s ${dir}/${s})
      endif()
      file(STRINGS ${s} named REGEX "TREVIK_FLAVOUR_(HOST|CUDA)" LIMIT_COUNT 1)
      if(named)
        trevik_flavour_macro(${target} ${s})
      endif()
    endif()
  endforeach()
endfunction()

if(TREVIK_FLAVOUR STREQUAL "cuda")
  if(TREVIK_SM89)
    set(CMAKE_CUDA_ARCHITECTURES 120a 89)
  else()
    set(CMAKE_CUDA_ARCHITECTURES 120a)
  endif()
  # CMake 3.25 does not know nvcc's C++20 dialect flag; tell it.
  set(CMAKE_CUDA20_STANDARD_COMPILE_OPTION "-std=c++20")
  set(CMAKE_CUDA20_EXTENSION_COMPILE_OPTION "-std=c++20")
  set(CMAKE_CUDA_STANDARD 20)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
  find_package(CUDAToolkit REQUIRED)
  # C++ sources reach the toolkit's headers through the device headers' folder (above) instead.
  get_property(toolkit_targets DIRECTORY PROPERTY IMPORTED_TARGETS)
  foreach(t IN LISTS toolkit_targets)
    if(t MATCHES "^CUDA::")
      set_property(TARGET ${t} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "")
      set_property(TARGET ${t} PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "")
    endif()
  endforeach()
  list(GET CUDAToolkit_INCLUDE_DIRS 0 device_headers)
  # nvcc's own command lines keep the toolkit's folders as they were.
  target_include_directories(trevik_device_headers SYSTEM INTERFACE
    $<$<COMPILE_LANGUAGE:CUDA>:${CUDAToolkit_INCLUDE_DIRS}>)
else()
  set(device_headers ${TREVIK_ROOT}/src/hostcuda/include)
endif()
file(CREATE_LINK ${device_headers} ${TREVIK_DEVICE_INCLUDE} SYMBOLIC)

# Adds every folder below the given roots that holds a CMakeLists.txt.
function(trevik_add_folders)
  foreach(root IN LISTS ARGN)
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${TREVIK_ROOT}/${root}/*/CMakeLists.txt)
    list(SORT lists)
    foreach(f IN LISTS lists)
      get_filename_component(dir ${f} DIRECTORY)
      file(RELATIVE_PATH rel ${TREVIK_ROOT} ${dir})
      string(REPLACE "/" "_" bin ${rel})
      add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/units/${bin})
    endforeach()
  endforeach()
endfunction()

# The sources of one folder: .cpp, .c and .cu files (not recursive).
function(trevik_folder_sources out dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c ${dir}/*.cu)
  list(SORT srcs)
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# In the host flavour a .cu file is C++ compiled against the CUDA stand-in, by GCC, without
# interprocedural constant propagation (TREVIK_HOST_DEVICE_OPTIONS). With it GCC 12 gives a helper
# kept out of line the value ranges of its arguments (a lane index, threadIdx.x & 31); induction-
# variable optimisation may then rebuild one of the helper's loads on a literal zero base (the
# real pointer moved into the index), GCC's pure/const and mod/ref discovery take that load for a
# null dereference, stop reading the block there and miss the stores after it, and a caller
# compiled later deletes calls whose stores it needs (the Q8_0 value head's row loader lost its
# first row that way). -fno-delete-null-pointer-checks, which ends the misreading itself, makes
# GCC 12 build i8_gemm.cu's returned tensor maps in temporaries that miss their 64-byte alignment.
# (GCC's option; clang, which builds the fuzz preset, has no such pass and would only warn.)
# Device code compiles at -O2 there, as the libraries' other code: the whole suite takes some 8%
# less CPU than with it at -O1 (2,247 against 2,445 CPU-seconds, 13 test processes at a time), for
# some 76 CPU-seconds more of a cold host build.
set(TREVIK_HOST_DEVICE_OPTIONS "")
set(TREVIK_HOST_DEVICE_ISA "")
set(TREVIK_HOST_DEVICE_SOURCE_OPTIONS -xc++)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TREVIK_HOST_DEVICE_OPTIONS -fno-ipa-cp -O2)
  list(APPEND TREVIK_HOST_DEVICE_SOURCE_OPTIONS -fno-ipa-cp -O2)
  # The kernels write their fused multiply-adds as fmaf, which without the FMA instructions is a
  # call into the C library for every one (a few percent of an engine test's time). The machine
  # that builds the host flavour is the one that runs its tests, so where its processor has them
  # the device code takes them inline: the same single rounding, so the same bits (contraction
  # stays off, and floating-point sums are never reordered without fast-math). Every processor
  # with them also has the half conversions (F16C), which the stand-in's float and half
  # conversions take where they give the same bits (hostcuda/fp_bits.h). Nothing beyond these
  # two: -march=native ran the suite no faster, and where it brings AVX-VNNI, GCC 12 turns a
  # signed byte dot loop into the instruction's unsigned-by-signed form (wrong sums in a head
  # kernel).
  if(TREVIK_FLAVOUR STREQUAL "host" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    include(CheckCXXSourceRuns)
    check_cxx_source_runs([=[
int main() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c") ? 0 : 1;
}
]=] TREVIK_HOST_CPU_FMA_F16C)
    if(TREVIK_HOST_CPU_FMA_F16C)
      set(TREVIK_HOST_DEVICE_ISA -mfma -mf16c)
      list(APPEND TREVIK_HOST_DEVICE_OPTIONS ${TREVIK_HOST_DEVICE_ISA})
      list(APPEND TREVIK_HOST_DEVICE_SOURCE_OPTIONS ${TREVIK_HOST_DEVICE_ISA})
    endif()
  endif()
endif()
function(trevik_device_sources target)
  get_target_property(srcs ${target} SOURCES)
  foreach(s IN LISTS srcs)
    if(s MATCHES "\\.cu$")
      trevik_flavour_macro(${target} ${s})
      if(TREVIK_FLAVOUR STREQUAL "cuda")
        set_source_files_properties(${s} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CUDA)
      else()
        set_source_files_properties(${s} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX
          COMPILE_OPTIONS "${TREVIK_HOST_DEVICE_SOURCE_OPTIONS}")
      endif()
    endif()
  endforeach()
  if(TREVIK_FLAVOUR STREQUAL "cuda")
    set_target_properties(${target} PROPERTIES CUDA_SEPARABLE_COMPILATION OFF)
    target_link_libraries(${target} PUBLIC CUDA::cudart trevik_device_headers)
  endif()
endfunction()

# A target with device sources: compiled for the flavour and, in the host flavour, linked
# to the stand-in (with `scope` PUBLIC for libraries, PRIVATE for programs).
function(trevik_device_target name scope)
  trevik_device_sources(${name})
  if(NOT TREVIK_FLAVOUR STREQUAL "cuda" AND NOT name STREQUAL "trevik_hostcuda")
    target_link_libraries(${name} ${scope} trevik_hostcuda)
  endif()
endfunction()

# The fuzz build links its targets against static libraries, and the linker takes from them only
# the objects that resolve a symbol: most of the library sources it would compile end up in no
# fuzz target. cmake/fuzz_sources.txt lists the sources whose objects the targets' links take
# (scripts/fuzz_sources.sh refresh writes it from a build of every source); with
# TREVIK_FUZZ_LISTED the fuzz build compiles only those. The objects it builds are the same as a
# build of every source would build, so a link that takes the same objects gives the same
# targets. A list gone stale (a target now needs an object it leaves out) fails the link with an
# undefined symbol: scripts/test.sh then builds every source, and says so.
option(TREVIK_FUZZ_LISTED "fuzz build: compile only the library sources cmake/fuzz_sources.txt lists" ON)
set(TREVIK_FUZZ_LIST ${TREVIK_ROOT}/cmake/fuzz_sources.txt)
set(TREVIK_FUZZ_LIST_USED OFF)
if(TREVIK_FUZZ)
  # Every library's sources, for a refresh of the list.
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_library_sources.txt "")
  if(TREVIK_FUZZ_LISTED AND EXISTS ${TREVIK_FUZZ_LIST})
    set_property(DIRECTORY ${TREVIK_ROOT} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TREVIK_FUZZ_LIST})
    file(STRINGS ${TREVIK_FUZZ_LIST} TREVIK_FUZZ_SOURCES REGEX "^[^#]")
    set(TREVIK_FUZZ_LIST_USED ON)
  elseif(TREVIK_FUZZ_LISTED)
    message(STATUS "fuzz: no cmake/fuzz_sources.txt; every library source is built")
  endif()
endif()

# Keeps the sources of a library that the fuzz list names (in the fuzz build with the list); a
# library none of whose sources it names builds from an empty unit.
function(trevik_fuzz_filter name srcs_var)
  set(srcs ${${srcs_var}})
  set(kept "")
  set(lines "")
  foreach(s IN LISTS srcs)
    file(RELATIVE_PATH rel ${TREVIK_ROOT} ${s})
    string(APPEND lines "${name} ${rel}\n")
    if(rel IN_LIST TREVIK_FUZZ_SOURCES)
      list(APPEND kept ${s})
    endif()
  endforeach()
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz_library_sources.txt "${lines}")
  if(NOT TREVIK_FUZZ_LIST_USED)
    return()
  endif()
  list(LENGTH srcs all)
  list(LENGTH kept count)
  set_property(GLOBAL APPEND PROPERTY TREVIK_FUZZ_COUNTS "${count}/${all}")
  if(NOT kept)
    set(empty ${CMAKE_BINARY_DIR}/fuzz_empty/${name}.cpp)
    file(CONFIGURE OUTPUT ${empty} CONTENT "// ${name}: no fuzz target takes an object of this library.\n")
    set(kept ${empty})
  endif()
  set(${srcs_var} ${kept} PARENT_SCOPE)
endfunction()

# Says how many library sources the fuzz list keeps (called once every folder is added).
function(trevik_fuzz_summary)
  if(NOT TREVIK_FUZZ_LIST_USED)
    return()
  endif()
  get_property(counts GLOBAL PROPERTY TREVIK_FUZZ_COUNTS)
  set(kept 0)
  set(all 0)
  foreach(c IN LISTS counts)
    string(REPLACE "/" ";" pair ${c})
    list(GET pair 0 k)
    list(GET pair 1 a)
    math(EXPR kept "${kept} + ${k}")
    math(EXPR all "${all} + ${a}")
  endforeach()
  message(STATUS "fuzz: ${kept} of ${all} library sources are built, those cmake/fuzz_sources.txt lists "
                 "(only the fuzz targets link; -DTREVIK_FUZZ_LISTED=OFF builds every source)")
endfunction()

# Most of a library source's compile time goes to the headers it shares with its siblings (the
# standard library's above all, parsed and their inline functions compiled again in every unit),
# so a library compiles its sources in batches of up to eight: generated files in the build
# folder that include them by their path from there, so that a batch's text, and ccache's hash of
# it, is the same in every clone and in both flavours (a batch of C++ sources that include no
# device header is compiled once for both, as the sources were). C++ sources and .cu sources batch
# separately: a .cu batch is C++ in the host flavour (with the device sources' options and the
# flavour macro) and a .cu that nvcc compiles in the cuda flavour, where the toolkit's headers and
# the device passes' start-up then cost once per batch. The sources of an instance set built in
# full stay on their own in the cuda flavour. A source stays on its own when its folder gives it
# options, macros or include folders of its own (the instruction-set builds, the sources that name
# the flavour), or when cmake/own_units.txt lists it (or its folder marks it TREVIK_OWN_UNIT): a
# source whose file-scope names collide with a sibling's. The fuzz build batches only the sources
# it keeps: a link that takes one of a batch's objects takes its batch-mates too, and what they
# need is listed as well (each was taken by some target's link).
option(TREVIK_LIBRARY_BATCHES "compile each library's sources in batches of up to eight" ON)
set(TREVIK_LIBRARY_BATCH_SIZE 8)
# The sources that compile on their own, by their path from the checkout.
set(TREVIK_OWN_UNITS_LIST ${TREVIK_ROOT}/cmake/own_units.txt)
set(TREVIK_OWN_UNIT_SOURCES "")
if(TREVIK_LIBRARY_BATCHES AND EXISTS ${TREVIK_OWN_UNITS_LIST})
  set_property(DIRECTORY ${TREVIK_ROOT} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TREVIK_OWN_UNITS_LIST})
  file(STRINGS ${TREVIK_OWN_UNITS_LIST} TREVIK_OWN_UNIT_SOURCES REGEX "^[^#]")
endif()

# Writes the batches of one kind of a library's sources and returns them.
function(trevik_write_batches out name kind ext srcs)
  set(batch_dir ${CMAKE_CURRENT_BINARY_DIR}/batches)
  set(batches "")
  set(index 0)
  set(content "")
  set(in_batch 0)
  list(LENGTH srcs left)
  foreach(s IN LISTS srcs)
    file(RELATIVE_PATH rel ${batch_dir} ${s})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    math(EXPR left "${left} - 1")
    if(in_batch EQUAL TREVIK_LIBRARY_BATCH_SIZE OR left EQUAL 0)
      set(batch ${batch_dir}/${name}_${kind}${index}.${ext})
      # file(CONFIGURE) leaves the file alone when its text is unchanged.
      file(CONFIGURE OUTPUT ${batch} CONTENT
        "// Generated by CMake: a batch of ${name}'s sources compiled as one unit.\n${content}" @ONLY)
      list(APPEND batches ${batch})
      math(EXPR index "${index} + 1")
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

function(trevik_library_batches name)
  get_target_property(srcs ${name} SOURCES)
  get_target_property(dir ${name} SOURCE_DIR)
  set(plain "")
  set(device "")
  foreach(s IN LISTS srcs)
    if(NOT IS_ABSOLUTE ${s})
      set(s ${dir}/${s})
    endif()
    if(NOT s MATCHES "\\.(cpp|cu)$")
      continue()
    endif()
    # Generated sources (the fuzz build's empty units) and sources from outside the checkout.
    string(FIND "${s}" "${CMAKE_BINARY_DIR}/" in_build)
    string(FIND "${s}" "${TREVIK_ROOT}/" in_root)
    if(in_build EQUAL 0 OR NOT in_root EQUAL 0)
      continue()
    endif()
    set(is_device NO)
    if(s MATCHES "\\.cu$")
      set(is_device YES)
    endif()
    get_source_file_property(own ${s} TARGET_DIRECTORY ${name} TREVIK_OWN_UNIT)
    file(RELATIVE_PATH rel ${TREVIK_ROOT} ${s})
    if(rel IN_LIST TREVIK_OWN_UNIT_SOURCES)
      set(own ON)
    endif()
    get_source_file_property(options ${s} TARGET_DIRECTORY ${name} COMPILE_OPTIONS)
    get_source_file_property(defs ${s} TARGET_DIRECTORY ${name} COMPILE_DEFINITIONS)
    get_source_file_property(incs ${s} TARGET_DIRECTORY ${name} INCLUDE_DIRECTORIES)
    get_source_file_property(flags ${s} TARGET_DIRECTORY ${name} COMPILE_FLAGS)
    # What every device source gets (trevik_device_sources) is no setting of its own.
    if(is_device)
      if(options STREQUAL "${TREVIK_HOST_DEVICE_SOURCE_OPTIONS}")
        set(options NOTFOUND)
      endif()
      if(defs STREQUAL "${TREVIK_FLAVOUR_MACRO}")
        set(defs NOTFOUND)
      endif()
    endif()
    if(own OR options OR defs OR incs OR flags)
      continue()
    endif()
    if(is_device)
      list(APPEND device ${s})
    else()
      list(APPEND plain ${s})
    endif()
  endforeach()
  set(batches "")
  list(LENGTH plain count)
  if(count GREATER 1)
    list(SORT plain)
    trevik_write_batches(plain_batches ${name} batch cpp "${plain}")
    set_source_files_properties(${plain} TARGET_DIRECTORY ${name} PROPERTIES HEADER_FILE_ONLY ON)
    list(APPEND batches ${plain_batches})
  endif()
  list(LENGTH device count)
  if(count GREATER 1)
    list(SORT device)
    set_source_files_properties(${device} TARGET_DIRECTORY ${name} PROPERTIES HEADER_FILE_ONLY ON)
    if(TREVIK_FLAVOUR STREQUAL "cuda")
      # nvcc compiles a batch as one .cu: the toolkit's headers are read once for its sources.
      trevik_write_batches(device_batches ${name} device_batch cu "${device}")
      set_source_files_properties(${device_batches} TARGET_DIRECTORY ${name} PROPERTIES
        LANGUAGE CUDA COMPILE_DEFINITIONS ${TREVIK_FLAVOUR_MACRO})
    else()
      trevik_write_batches(device_batches ${name} device_batch cpp "${device}")
      set_source_files_properties(${device_batches} TARGET_DIRECTORY ${name} PROPERTIES
        COMPILE_DEFINITIONS ${TREVIK_FLAVOUR_MACRO} COMPILE_OPTIONS "${TREVIK_HOST_DEVICE_OPTIONS}")
    endif()
    list(APPEND batches ${device_batches})
  endif()
  if(batches)
    target_sources(${name} PRIVATE ${batches})
  endif()
endfunction()

# trevik_library(NAME [DIR dir] [SUBDIRS sub...] [DEPS lib...] [DEVICE])
# One static library from the sources of a folder (the current one by default) and of the named
# subfolders of it (folders without a CMakeLists.txt of their own, such as an instance set's).
# DEVICE marks a library with .cu files or CUDA calls: it links the CUDA runtime
# in the cuda flavour and the stand-in in the host flavour.
function(trevik_library name)
  cmake_parse_arguments(A "DEVICE" "DIR" "DEPS;SUBDIRS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  trevik_folder_sources(srcs ${A_DIR})
  foreach(sub IN LISTS A_SUBDIRS)
    trevik_folder_sources(sub_srcs ${A_DIR}/${sub})
    list(APPEND srcs ${sub_srcs})
  endforeach()
  if(NOT srcs)
    # A folder whose sources have not landed yet: an empty unit others may name.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE trevik_options ${A_DEPS})
    return()
  endif()
  if(TREVIK_FUZZ)
    trevik_fuzz_filter(${name} srcs)
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC trevik_options ${A_DEPS})
  trevik_flavour_macro_where_named(${name})
  # The fuzz build instruments the readers of outside input and the serve runtime around them.
  # The kernel families (GPU and CPU), the stand-in, the device layer and the model families read
  # no outside input and no fuzz target runs them, yet they take most of its compile time, so they
  # build there uninstrumented and unoptimised, without debug information.
  file(RELATIVE_PATH rel_dir ${TREVIK_ROOT} ${A_DIR})
  if(TREVIK_FUZZ AND rel_dir MATCHES "^src/(kernels|prefill|dense|models|hostcuda|platform/gpu)(/|$)")
    target_compile_options(${name} PRIVATE -fno-sanitize=all -O0 -g0)
  endif()
  if(A_DEVICE)
    trevik_device_target(${name} PUBLIC)
  endif()
  if(TREVIK_LIBRARY_BATCHES)
    # After the folder has given its sources their own options (a deferred call's arguments are
    # read when it runs, hence the name is written into the call).
    cmake_language(EVAL CODE "cmake_language(DEFER CALL trevik_library_batches [[${name}]])")
  endif()
endfunction()

# The compile and link settings every test executable shares (and the donors of their
# precompiled headers, which must be compiled exactly as the tests are).
function(trevik_test_settings name device)
  target_link_libraries(${name} PRIVATE trevik_options trevik_flavour GTest::gtest trevik_test_main
    GTest::gmock)
  # Test sources are mostly assertions and fixtures over code built optimised in the libraries;
  # -Og compiles them in a quarter to two fifths less time than -O1 (itself well under half of
  # -O2), and the heaviest tests run as fast (their time goes to the libraries' code).
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-Og>)
  if(TREVIK_TEST_PCH AND TREVIK_CCACHE)
    # ccache caches sources that use a precompiled header only when told that the header's
    # macros and time macros need no checking of their own (the header's bytes are hashed).
    find_program(TREVIK_ENV env REQUIRED)
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER
      "${TREVIK_ENV};CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${TREVIK_CCACHE}")
  endif()
  if(device)
    trevik_device_target(${name} PRIVATE)
    # The batches compile the .cu tests (and their kernels) as .cpp units, at the tests' -Og like
    # the rest of them (far less compile time than the library device code's -O2; the kernels
    # the heavy tests run are the libraries' own) and without the pass that GCC misreads.
    # The device tests take the device code's instruction set too: a .cu test of its own unit
    # gets the device sources' options, and the device tests' precompiled header must be made
    # with the same target options as every unit that reads it.
    if(NOT TREVIK_FLAVOUR STREQUAL "cuda" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -fno-ipa-cp ${TREVIK_HOST_DEVICE_ISA})
    endif()
  endif()
endfunction()

# With TREVIK_TEST_PCH the host flavour's tests include GoogleTest and the standard library
# precompiled: one header for every test executable, another (with the CUDA stand-in's headers as
# well) for the device tests. Each is compiled once, in a small donor executable built with the
# tests' own settings, and reused by every test target of its kind. GCC refuses a precompiled header made with other options or
# other definitions of a macro it saw (-Winvalid-pch, an error here); definitions a test adds of
# its own (its data folder, the programs it starts) are not in the header and do not matter.
set(TREVIK_TEST_PCH_STD
  <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem>
  <fstream> <functional> <limits> <map> <memory> <mutex> <numeric> <random> <set> <sstream>
  <stdexcept> <string> <thread> <vector>)
set(TREVIK_TEST_PCH_DEVICE
  <cuda_runtime.h> <cuda_fp16.h> <cuda_bf16.h> <hostcuda/testing.h> <trevik/kernels/launch.h>)
# GCC takes a precompiled header only as the first file a unit includes: the header goes ahead of
# the tests' own forced includes (their paths and macros), see trevik_test_pch_sources. (An
# earlier trial, which left it behind them, parsed the header's text in every unit and was slower
# than no precompiled header at all.) Loading it costs about half a second of CPU; parsing what it
# holds, two to three seconds.
if(TREVIK_BUILD_TESTS AND NOT TREVIK_FLAVOUR STREQUAL "cuda" AND NOT TREVIK_FUZZ
   AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TREVIK_TEST_PCH_DEFAULT ON)
else()
  set(TREVIK_TEST_PCH_DEFAULT OFF)
endif()
option(TREVIK_TEST_PCH "compile the tests with precompiled GoogleTest, standard and stand-in headers"
  ${TREVIK_TEST_PCH_DEFAULT})
if(TREVIK_TEST_PCH AND (TREVIK_FLAVOUR STREQUAL "cuda" OR TREVIK_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
  message(FATAL_ERROR "TREVIK_TEST_PCH needs the host flavour's tests built with GCC")
endif()

# The name of the donor target whose precompiled header a test of the given kind reuses,
# made on first use.
function(trevik_test_pch_donor out device)
  if(device)
    set(donor trevik_test_pch_device)
  else()
    set(donor trevik_test_pch_plain)
  endif()
  if(NOT TARGET ${donor})
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/test_pch/${donor}.cpp
      CONTENT "// Compiles the tests' precompiled header; the program itself is empty.\nint main() { return 0; }\n")
    add_executable(${donor} EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/test_pch/${donor}.cpp)
    trevik_test_settings(${donor} ${device})
    set(headers <gtest/gtest.h> ${TREVIK_TEST_PCH_STD})
    if(device)
      list(APPEND headers ${TREVIK_TEST_PCH_DEVICE})
    endif()
    target_precompile_headers(${donor} PRIVATE ${headers})
  endif()
  set(${out} ${donor} PARENT_SCOPE)
endfunction()

# Gives the sources of a test target that take the precompiled header (the C++ units the target
# compiles, but for those marked SKIP_PRECOMPILE_HEADERS and the generated table of paths, which
# includes none of its headers) the donor's header as their first forced include, ahead of the
# target's own (-include options of the target move onto each of its sources, in their order),
# and makes them depend on the compiled header. CMake's own use of a reused header puts it after
# every other option, where GCC no longer takes it.
function(trevik_test_pch_sources name donor)
  get_target_property(donor_dir ${donor} BINARY_DIR)
  set(header ${donor_dir}/CMakeFiles/${donor}.dir/cmake_pch.hxx)
  get_target_property(options ${name} COMPILE_OPTIONS)
  set(kept "")
  set(forced "")
  foreach(o IN LISTS options)
    if(o MATCHES "^SHELL:-include (.*)$")
      # Source options are not read as SHELL: groups (nor folded together, so -include may repeat).
      list(APPEND forced -include "${CMAKE_MATCH_1}")
    else()
      list(APPEND kept "${o}")
    endif()
  endforeach()
  set_property(TARGET ${name} PROPERTY COMPILE_OPTIONS "${kept}")
  get_target_property(srcs ${name} SOURCES)
  get_target_property(dir ${name} SOURCE_DIR)
  foreach(s IN LISTS srcs)
    if(NOT s MATCHES "\\.(cpp|cu)$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${s})
      set(s ${dir}/${s})
    endif()
    get_source_file_property(header_only ${s} TARGET_DIRECTORY ${name} HEADER_FILE_ONLY)
    if(header_only)
      continue()
    endif()
    get_source_file_property(skip ${s} TARGET_DIRECTORY ${name} SKIP_PRECOMPILE_HEADERS)
    get_source_file_property(own ${s} TARGET_DIRECTORY ${name} COMPILE_OPTIONS)
    if(NOT own)
      set(own "")
    endif()
    set(first "")
    if(NOT skip AND NOT s STREQUAL "${CMAKE_CURRENT_BINARY_DIR}/${name}_paths.cpp")
      set(first -Winvalid-pch -include ${header})
      set_property(SOURCE ${s} TARGET_DIRECTORY ${name} APPEND PROPERTY OBJECT_DEPENDS ${header}.gch)
    endif()
    set(all ${first} ${forced} ${own})
    set_source_files_properties(${s} TARGET_DIRECTORY ${name} PROPERTIES
      SKIP_PRECOMPILE_HEADERS ON COMPILE_OPTIONS "${all}")
  endforeach()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/test_paths.cmake)

# A test's own macros move from the command line into a generated header that the test's sources
# include (after the precompiled header, if any). Its paths (its data folder, which every test
# target is given whether its sources use it or not, and the programs it starts: absolute paths
# that differ from one checkout to the next) first move into the program's table of paths
# (cmake/test_paths.cmake): ccache's base folder does not reach paths inside macro values, and
# the header is hashed with every unit that includes it, so a path left in either made each unit
# of the target compile again in a fresh clone in another folder.
function(trevik_test_macros_header name)
  trevik_test_paths(${name})
  get_target_property(defs ${name} COMPILE_DEFINITIONS)
  set(content "// Generated by CMake: the macros of ${name}.\n#pragma once\n")
  foreach(d IN LISTS defs)
    string(FIND "${d}" "=" eq)
    if(eq EQUAL -1)
      string(APPEND content "#define ${d}\n")
    else()
      string(SUBSTRING "${d}" 0 ${eq} key)
      math(EXPR eq "${eq} + 1")
      string(SUBSTRING "${d}" ${eq} -1 value)
      string(APPEND content "#define ${key} ${value}\n")
    endif()
  endforeach()
  set_property(TARGET ${name} PROPERTY COMPILE_DEFINITIONS "")
  set(header ${CMAKE_CURRENT_BINARY_DIR}/${name}_macros.h)
  file(GENERATE OUTPUT ${header} CONTENT "${content}" TARGET ${name})
  target_compile_options(${name} PRIVATE "SHELL:-include ${header}")
  if(TREVIK_TEST_BATCHES)
    trevik_test_batches(${name})
  endif()
  get_target_property(donor ${name} TREVIK_TEST_PCH_DONOR)
  if(donor)
    trevik_test_pch_sources(${name} ${donor})
  endif()
endfunction()

# Most of a test source's compile time is spent parsing the headers it shares with its siblings,
# so the host flavour compiles a test folder's sources in batches of up to eight, each batch one
# generated file that includes them (by their path from the checkout, so that the file's text and
# ccache's hash are the same in every clone). A .cu test is C++ here and batches like a .cpp one.
# A source stays on its own when the folder gives it options or macros of its own, or when it is
# marked TREVIK_OWN_UNIT (a file that cannot share a unit, with a comment saying why). The batched
# sources stay sources of the target, as headers only.
if(TREVIK_FLAVOUR STREQUAL "cuda" OR TREVIK_FUZZ)
  set(batches_default OFF)
else()
  set(batches_default ON)
endif()
option(TREVIK_TEST_BATCHES "compile the host flavour's test sources in batches of up to eight"
  ${batches_default})
if(TREVIK_TEST_BATCHES AND TREVIK_FLAVOUR STREQUAL "cuda")
  message(FATAL_ERROR "TREVIK_TEST_BATCHES batches the host flavour's tests (nvcc compiles each .cu on its own)")
endif()
set(TREVIK_TEST_BATCH_SIZE 8)
# A target whose tests live in another folder (the pack tests built again under the sanitizers)
# names that folder.
function(trevik_test_batches name)
  # A folder whose sources cannot share units yet sets TREVIK_OWN_UNITS on its test target.
  get_target_property(whole ${name} TREVIK_OWN_UNITS)
  if(whole)
    return()
  endif()
  get_target_property(srcs ${name} SOURCES)
  if(ARGC GREATER 1)
    set(dir ${ARGV1})
  else()
    get_target_property(dir ${name} SOURCE_DIR)
  endif()
  set(batchable "")
  foreach(s IN LISTS srcs)
    if(NOT IS_ABSOLUTE ${s})
      set(s ${dir}/${s})
    endif()
    get_filename_component(s_dir ${s} DIRECTORY)
    if(NOT s_dir STREQUAL dir OR NOT s MATCHES "\\.(cpp|cu)$")
      continue()
    endif()
    get_source_file_property(own ${s} TARGET_DIRECTORY ${name} TREVIK_OWN_UNIT)
    get_source_file_property(options ${s} TARGET_DIRECTORY ${name} COMPILE_OPTIONS)
    get_source_file_property(defs ${s} TARGET_DIRECTORY ${name} COMPILE_DEFINITIONS)
    get_source_file_property(incs ${s} TARGET_DIRECTORY ${name} INCLUDE_DIRECTORIES)
    set(skip_pch NO)
    if(TREVIK_TEST_PCH)
      get_source_file_property(skip_pch ${s} TARGET_DIRECTORY ${name} SKIP_PRECOMPILE_HEADERS)
    endif()
    # What every .cu test gets (trevik_device_sources) is no setting of its own.
    if(s MATCHES "\\.cu$")
      if(options STREQUAL "${TREVIK_HOST_DEVICE_SOURCE_OPTIONS}")
        set(options NOTFOUND)
      endif()
      if(defs STREQUAL "${TREVIK_FLAVOUR_MACRO}")
        set(defs NOTFOUND)
      endif()
    endif()
    if(own OR options OR defs OR incs OR skip_pch)
      continue()
    endif()
    list(APPEND batchable ${s})
  endforeach()
  list(LENGTH batchable count)
  if(count LESS 2)
    return()
  endif()
  list(SORT batchable)
  set(batched ${batchable})
  target_include_directories(${name} PRIVATE ${TREVIK_ROOT})
  set(index 0)
  set(content "")
  set(in_batch 0)
  set(batches "")
  foreach(s IN LISTS batchable)
    file(RELATIVE_PATH rel ${TREVIK_ROOT} ${s})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    list(REMOVE_AT batchable 0)
    if(in_batch EQUAL TREVIK_TEST_BATCH_SIZE OR NOT batchable)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/${name}_batch${index}.cpp)
      # file(CONFIGURE) leaves the file alone when its text is unchanged.
      file(CONFIGURE OUTPUT ${batch} CONTENT
        "// Generated by CMake: a batch of ${name}'s sources compiled as one unit.\n${content}" @ONLY)
      list(APPEND batches ${batch})
      math(EXPR index "${index} + 1")
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  target_sources(${name} PRIVATE ${batches})
  set_source_files_properties(${batched} TARGET_DIRECTORY ${name} PROPERTIES HEADER_FILE_ONLY ON)
endfunction()

# CTest starts the tests of highest COST first; without cost data of its own (a fresh checkout,
# as CI has) every cost is 0 and tests start in the order they were added, so a long test added
# late could run alone on one core at the end. tests/long_tests.txt lists the longest tests with
# their seconds (scripts/long_tests.sh refresh writes it from a run's cost data); every test
# folder's CTest file reads them as costs after its tests are discovered. A name no longer found
# sets nothing; a test not listed starts after the listed ones. Cost data that CTest keeps in the
# build folder (from an earlier run there) takes the place of these costs.
set(TREVIK_LONG_TESTS ${TREVIK_ROOT}/tests/long_tests.txt)
set(TREVIK_LONG_TESTS_CMAKE ${CMAKE_BINARY_DIR}/long_tests.cmake)
set(content "# Generated by CMake from tests/long_tests.txt: the costs of the longest tests.\n")
if(EXISTS ${TREVIK_LONG_TESTS})
  set_property(DIRECTORY ${TREVIK_ROOT} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TREVIK_LONG_TESTS})
  file(STRINGS ${TREVIK_LONG_TESTS} long_lines REGEX "^[0-9]")
  foreach(line IN LISTS long_lines)
    if(NOT line MATCHES "^([0-9]+(\\.[0-9]*)?)[ \t]+([^ \t]+)$")
      message(FATAL_ERROR "tests/long_tests.txt: \"${line}\" is not \"SECONDS NAME\"")
    endif()
    string(APPEND content "set_tests_properties([==[${CMAKE_MATCH_3}]==] PROPERTIES COST ${CMAKE_MATCH_1})\n")
  endforeach()
endif()
file(CONFIGURE OUTPUT ${TREVIK_LONG_TESTS_CMAKE} CONTENT "${content}" @ONLY)

# trevik_test(NAME [DEPS lib...] [DEVICE] [TIMEOUT s])
# One GoogleTest executable from the sources of the current folder, registered with CTest.
function(trevik_test name)
  if(NOT TREVIK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "DEVICE" "TIMEOUT" "DEPS" ${ARGN})
  trevik_folder_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  trevik_test_settings(${name} "${A_DEVICE}")
  target_compile_definitions(${name} PRIVATE TREVIK_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  if(TREVIK_TEST_PCH)
    trevik_test_pch_donor(donor "${A_DEVICE}")
    set_property(TARGET ${name} PROPERTY TREVIK_TEST_PCH_DONOR ${donor})
  endif()
  # After the folder has added its own macros to the target (a deferred call's arguments are
  # read when it runs, hence the name is written into the call).
  cmake_language(EVAL CODE "cmake_language(DEFER CALL trevik_test_macros_header [[${name}]])")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  # Tests run in the host flavour; the cuda flavour only builds them. A value-parameterized case
  # is registered under GoogleTest's own name (its instance name or index): with pretty values,
  # CMake appends the printed parameter to names from a name generator, and a parameter printed
  # as raw bytes carries addresses, so the name changed from one build to the next and, holding
  # spaces, never matched in CTest's cost data (the longest tests could not be started first).
  if(NOT TREVIK_FLAVOUR STREQUAL "cuda")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT ${A_TIMEOUT})
    # After the discovered tests' own file, which gtest_discover_tests has just added.
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${TREVIK_LONG_TESTS_CMAKE})
  endif()
endfunction()

# trevik_bench(NAME [DEPS lib...] [DEVICE])
function(trevik_bench name)
  if(NOT TREVIK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "DEVICE" "" "DEPS" ${ARGN})
  trevik_folder_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE trevik_options ${A_DEPS} benchmark::benchmark)
  # Shared benchmark headers are named from the root ("bench/streaming.h").
  target_include_directories(${name} PRIVATE ${TREVIK_ROOT})
  trevik_flavour_macro_where_named(${name})
  if(A_DEVICE)
    trevik_device_target(${name} PRIVATE)
  endif()
endfunction()

# Instance sets: families of kernel instances (one file per weight type or per geometry) that
# take much of the cuda flavour's compile time and change rarely. The cuda flavour may leave a
# set out (TREVIK_LEAVE_OUT); a stub source then stands in for its instances, so the build still
# links, and a call into a left-out instance ends the process with a message naming the option.
# The host flavour, which runs the tests, always builds every set. scripts/test.sh leaves a set
# out only while its checked-in stamp (scripts/instance_stamps/<set>.txt, the hashes of every
# file its sources include) matches the checkout.
set(TREVIK_INSTANCE_SETS mmq midchain peer prefill_copies gdn_window q80_screen hc_fused gdn_split q80_vhead
  expert_rows moe_fp4 bf16_rows sampler_sort moe_glue gdn_prompt gqa_prompt qsa_attn qsa_prompt fused_gr
  moe_router wgemm mmvq_rows sampler_multi attn_prepare moe_mxfp8 hc_wide hc_fp8_mix exl3_experts gqa_decode
  fused_native q8_mma gdn_commit kquant_heads dense_pair expert_stream ernie55_kernels deepseek41_kernels
  inkling2_kernels hy4flash_kernels)
set(TREVIK_LEAVE_OUT "" CACHE STRING
  "instance sets the cuda flavour leaves out (a list of: ${TREVIK_INSTANCE_SETS}); a call into one ends the process")
foreach(set_name IN LISTS TREVIK_LEAVE_OUT)
  if(NOT set_name IN_LIST TREVIK_INSTANCE_SETS)
    message(FATAL_ERROR "TREVIK_LEAVE_OUT names \"${set_name}\", which is no instance set (the sets: ${TREVIK_INSTANCE_SETS})")
  endif()
endforeach()

# trevik_instance_set(SET TARGET [DEVICE_STUB] STUB stub.cu SOURCES source...)
# Declares the given sources of a target (its folder's instance files) an instance set. A stamp
# refresh reads the list written here (instance_sets.txt in the build folder). A stub holds host
# code alone and builds as C++ (a fraction of nvcc's fixed cost per source); DEVICE_STUB builds it
# with nvcc, for a stub whose headers carry device code.
function(trevik_instance_set set_name target)
  cmake_parse_arguments(A "DEVICE_STUB" "STUB" "SOURCES" ${ARGN})
  if(NOT set_name IN_LIST TREVIK_INSTANCE_SETS OR NOT A_STUB OR NOT A_SOURCES)
    message(FATAL_ERROR "trevik_instance_set(${set_name}): a set of TREVIK_INSTANCE_SETS, a STUB and SOURCES")
  endif()
  set(listed "")
  foreach(s IN LISTS A_SOURCES A_STUB)
    file(RELATIVE_PATH rel ${TREVIK_ROOT} ${s})
    string(APPEND listed " ${rel}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TREVIK_INSTANCE_SET_LINES "${set_name} ${target}${listed}")
  get_property(lines GLOBAL PROPERTY TREVIK_INSTANCE_SET_LINES)
  list(JOIN lines "\n" content)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/instance_sets.txt CONTENT "${content}\n")
  if(NOT TREVIK_FLAVOUR STREQUAL "cuda")
    return()
  endif()
  if(NOT set_name IN_LIST TREVIK_LEAVE_OUT)
    # A set built in full keeps one object per source: its stamp is written from each object's
    # dependency list (scripts/instance_stamps.sh).
    set_source_files_properties(${A_SOURCES} TARGET_DIRECTORY ${target} PROPERTIES TREVIK_OWN_UNIT ON)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  list(REMOVE_ITEM srcs ${A_SOURCES})
  set_property(TARGET ${target} PROPERTY SOURCES ${srcs} ${A_STUB})
  if(A_DEVICE_STUB)
    set_source_files_properties(${A_STUB} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CUDA)
  else()
    set_source_files_properties(${A_STUB} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX COMPILE_OPTIONS -xc++)
  endif()
  trevik_flavour_macro(${target} ${A_STUB})
  message(STATUS "cuda flavour: the ${set_name} instance set is left out (TREVIK_LEAVE_OUT)")
endfunction()
