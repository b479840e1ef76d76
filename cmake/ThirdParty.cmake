# Sources of the libraries Debian does not package, pinned to one release each.
#
# Each is taken from the first of:
#   1. the archive in ../shared/third_party beside the source tree (CI and development),
#   2. the archive in -DVEXA_THIRD_PARTY_DIR=<folder> (an offline machine prepared by hand),
#   3. the project's public Git repository at the pinned tag (shallow, no submodules).
# Archives are checked against the digests pinned here; a folder's own SHA256SUMS,
# when present, must agree with them.
include(FetchContent)

# Archives unpack with the time of extraction as their files' times, so that a
# library built from an earlier archive is rebuilt when a pin changes.
if(POLICY CMP0135)
  cmake_policy(SET CMP0135 NEW)
endif()

set(VEXA_THIRD_PARTY_DIR "" CACHE PATH "Folder holding the pinned third-party archives")

set(_vexa_default_third_party_dir "${CMAKE_SOURCE_DIR}/../shared/third_party")

# vexa_third_party_declare(<name> ARCHIVE <file> SHA256 <digest> GIT <url> TAG <tag>)
# declares <name> for FetchContent from the first source available.
function(vexa_third_party_declare name)
  cmake_parse_arguments(arg "" "ARCHIVE;SHA256;GIT;TAG" "" ${ARGN})
  set(archive "")
  foreach(dir IN ITEMS "${_vexa_default_third_party_dir}" "${VEXA_THIRD_PARTY_DIR}")
    if(dir AND EXISTS "${dir}/${arg_ARCHIVE}")
      get_filename_component(archive "${dir}/${arg_ARCHIVE}" REALPATH)
      set(sums "${dir}/SHA256SUMS")
      break()
    endif()
  endforeach()
  if(archive)
    if(EXISTS "${sums}")
      file(STRINGS "${sums}" listed REGEX "  ${arg_ARCHIVE}$")
      if(listed AND NOT listed MATCHES "^${arg_SHA256}  ")
        message(FATAL_ERROR "${sums} lists another digest for ${arg_ARCHIVE} than the one pinned here")
      endif()
    endif()
    message(STATUS "${name}: ${archive}")
    FetchContent_Declare(${name} URL "${archive}" URL_HASH SHA256=${arg_SHA256})
  else()
    message(STATUS "${name}: ${arg_GIT} at ${arg_TAG}")
    FetchContent_Declare(${name} GIT_REPOSITORY "${arg_GIT}" GIT_TAG "${arg_TAG}"
                         GIT_SHALLOW TRUE GIT_SUBMODULES "")
  endif()
endfunction()

# Annoy v1.17.3: header only; its own CMakeLists.txt is not used.
vexa_third_party_declare(annoy
  ARCHIVE annoy-1.17.3.tar.gz
  SHA256 6081d94d1f339de64c66be382d90239e9b96b61e8083d6d4ab7c643827fb5c8a
  GIT https://github.com/spotify/annoy.git TAG v1.17.3)
FetchContent_GetProperties(annoy)
if(NOT annoy_POPULATED)
  FetchContent_Populate(annoy)
endif()
add_library(vexa_annoy INTERFACE)
target_include_directories(vexa_annoy SYSTEM INTERFACE ${annoy_SOURCE_DIR}/src)
add_library(vexa::annoy ALIAS vexa_annoy)

# ncnn and MNN: static, CPU only, built once per build tree by their own CMake
# (ExternalProject keeps their flags and options out of ours) and installed
# into the build tree. An installed package replaces either when found:
# ncnn by find_package(ncnn CONFIG), MNN by its header and library paths
# (-DCMAKE_DISABLE_FIND_PACKAGE_ncnn=ON / -DVEXA_MNN_ROOT=... steer the choice).
include(ExternalProject)

# Both are built as Release whatever our own build type: nobody debugs them
# here, and a Debug ncnn is an order of magnitude slower. Their warnings are
# not ours: -w keeps them out (it changes no generated code), so that the end of
# a failed step's log shows the failure.
set(_vexa_engine_lib_args
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_FLAGS=-w
  -DCMAKE_CXX_FLAGS=-w
  -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
  -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DCMAKE_INSTALL_LIBDIR=lib
  -DCMAKE_INSTALL_MESSAGE=NEVER)
# Our ccache launcher with the build folder as its base (CMakeLists.txt), or the
# launcher given on the command line as it is.
foreach(lang C CXX)
  if(VEXA_LIBRARY_COMPILER_LAUNCHER)
    list(JOIN VEXA_LIBRARY_COMPILER_LAUNCHER "|" launcher)
  elseif(CMAKE_${lang}_COMPILER_LAUNCHER)
    list(JOIN CMAKE_${lang}_COMPILER_LAUNCHER "|" launcher)
  else()
    continue()
  endif()
  list(APPEND _vexa_engine_lib_args "-DCMAKE_${lang}_COMPILER_LAUNCHER=${launcher}")
endforeach()

# Their configure, build and install steps write to logs under _deps/logs, not
# to the console; a step that fails prints the end of its log and the log's path.
set(_vexa_engine_lib_logging
  LOG_DIR ${CMAKE_BINARY_DIR}/_deps/logs
  LOG_CONFIGURE TRUE
  LOG_BUILD TRUE
  LOG_INSTALL TRUE
  LOG_MERGED_STDOUTERR TRUE
  LOG_OUTPUT_ON_FAILURE TRUE)

find_package(OpenMP REQUIRED COMPONENTS CXX)

# ncnn 20260526 with OpenMP and its run-time x86 dispatch (AVX, FMA, AVX-512).
vexa_third_party_declare(ncnn
  ARCHIVE ncnn-20260526.tar.gz
  SHA256 8f6aae517b0c3eb789b4178a6267222fd835b3d3c51dfea8d9686523ad41940e
  GIT https://github.com/Tencent/ncnn.git TAG 20260526)
find_package(ncnn CONFIG QUIET)
if(ncnn_FOUND)
  message(STATUS "ncnn: installed package ${ncnn_DIR}")
  add_library(vexa_ncnn INTERFACE)
  target_link_libraries(vexa_ncnn INTERFACE ncnn)
else()
  FetchContent_GetProperties(ncnn)
  if(NOT ncnn_POPULATED)
    FetchContent_Populate(ncnn)
  endif()
  set(prefix ${CMAKE_BINARY_DIR}/_deps/ncnn-install)
  set(library ${prefix}/lib/${CMAKE_STATIC_LIBRARY_PREFIX}ncnn${CMAKE_STATIC_LIBRARY_SUFFIX})
  ExternalProject_Add(vexa_ncnn_build
    SOURCE_DIR ${ncnn_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/_deps/ncnn-build
    INSTALL_DIR ${prefix}
    LIST_SEPARATOR |
    CMAKE_ARGS ${_vexa_engine_lib_args} -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
      -DNCNN_VULKAN=OFF -DNCNN_OPENMP=ON -DNCNN_RUNTIME_CPU=ON -DNCNN_SHARED_LIB=OFF
      -DNCNN_BUILD_TOOLS=OFF -DNCNN_BUILD_EXAMPLES=OFF -DNCNN_BUILD_BENCHMARK=OFF
      -DNCNN_BUILD_TESTS=OFF -DNCNN_PYTHON=OFF
    BUILD_BYPRODUCTS ${library}
    ${_vexa_engine_lib_logging}
    EXCLUDE_FROM_ALL TRUE)
  file(MAKE_DIRECTORY ${prefix}/include)
  add_library(vexa_ncnn STATIC IMPORTED GLOBAL)
  set_target_properties(vexa_ncnn PROPERTIES IMPORTED_LOCATION ${library})
  # Imported include folders are system ones: ncnn's warnings are not ours.
  target_include_directories(vexa_ncnn INTERFACE ${prefix}/include)
  target_link_libraries(vexa_ncnn INTERFACE OpenMP::OpenMP_CXX Threads::Threads)
  add_dependencies(vexa_ncnn vexa_ncnn_build)
  message(STATUS "ncnn: built from ${ncnn_SOURCE_DIR}")
endif()
add_library(vexa::ncnn ALIAS vexa_ncnn)

# MNN 2.1.2 with its own thread pool. Its sources are unpacked even when an
# installed MNN is used: the model schema (FlatBuffers) is read from them.
vexa_third_party_declare(mnn
  ARCHIVE mnn-2.1.2.tar.gz
  SHA256 0418c12f1d29baf34177f123d6c4358d7ee9a777bc51ac232d6fb6bfa7609a25
  GIT https://github.com/alibaba/MNN.git TAG 2.1.2)
FetchContent_GetProperties(mnn)
if(NOT mnn_POPULATED)
  FetchContent_Populate(mnn)
endif()
set(VEXA_MNN_ROOT "" CACHE PATH "Prefix of an installed MNN 2.1.2 (include/MNN, lib/libMNN) used instead of building it")
find_path(VEXA_MNN_INCLUDE_DIR MNN/Interpreter.hpp HINTS ${VEXA_MNN_ROOT}/include)
find_library(VEXA_MNN_LIBRARY MNN HINTS ${VEXA_MNN_ROOT}/lib)
add_library(vexa_mnn INTERFACE)
if(VEXA_MNN_INCLUDE_DIR AND VEXA_MNN_LIBRARY)
  message(STATUS "MNN: installed ${VEXA_MNN_LIBRARY}")
  add_library(vexa_mnn_library UNKNOWN IMPORTED GLOBAL)
  set_target_properties(vexa_mnn_library PROPERTIES IMPORTED_LOCATION ${VEXA_MNN_LIBRARY})
  target_include_directories(vexa_mnn_library INTERFACE ${VEXA_MNN_INCLUDE_DIR})
else()
  set(prefix ${CMAKE_BINARY_DIR}/_deps/mnn-install)
  set(library ${prefix}/lib/${CMAKE_STATIC_LIBRARY_PREFIX}MNN${CMAKE_STATIC_LIBRARY_SUFFIX})
  ExternalProject_Add(vexa_mnn_build
    SOURCE_DIR ${mnn_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/_deps/mnn-build
    INSTALL_DIR ${prefix}
    LIST_SEPARATOR |
    CMAKE_ARGS ${_vexa_engine_lib_args} -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
      -DMNN_BUILD_SHARED_LIBS=OFF -DMNN_SEP_BUILD=OFF -DMNN_USE_THREAD_POOL=ON -DMNN_OPENMP=OFF
      -DMNN_BUILD_CONVERTER=OFF -DMNN_BUILD_TOOLS=OFF -DMNN_BUILD_DEMO=OFF -DMNN_BUILD_TEST=OFF
      -DMNN_BUILD_BENCHMARK=OFF -DMNN_BUILD_TRAIN=OFF
    BUILD_BYPRODUCTS ${library}
    ${_vexa_engine_lib_logging}
    EXCLUDE_FROM_ALL TRUE)
  file(MAKE_DIRECTORY ${prefix}/include)
  add_library(vexa_mnn_library STATIC IMPORTED GLOBAL)
  set_target_properties(vexa_mnn_library PROPERTIES IMPORTED_LOCATION ${library})
  target_include_directories(vexa_mnn_library INTERFACE ${prefix}/include)
  add_dependencies(vexa_mnn_library vexa_mnn_build)
  message(STATUS "MNN: built from ${mnn_SOURCE_DIR}")
endif()
target_link_libraries(vexa_mnn INTERFACE vexa_mnn_library Threads::Threads ${CMAKE_DL_LIBS})
# MNN's x86 assembly files carry no .note.GNU-stack: without this the linker
# would give every program that links MNN an executable stack.
target_link_options(vexa_mnn INTERFACE LINKER:-z,noexecstack)
add_library(vexa::mnn ALIAS vexa_mnn)

# MNN's model schema as MNN generates it, with the FlatBuffers headers of the
# same release: the model checks and the fixture writers use it.
add_library(vexa_mnn_schema INTERFACE)
target_include_directories(vexa_mnn_schema SYSTEM INTERFACE
  ${mnn_SOURCE_DIR}/schema/current ${mnn_SOURCE_DIR}/3rd_party/flatbuffers/include)
add_library(vexa::mnn_schema ALIAS vexa_mnn_schema)
