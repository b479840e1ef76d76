# Sources of the libraries Debian does not package, pinned to one release each.
#
# Each is taken from the first of:
#   1. the archive in ../shared/third_party beside the source tree (CI and development),
#   2. the archive in -DVEXA_THIRD_PARTY_DIR=<folder> (an offline machine prepared by hand),
#   3. the project's public Git repository at the pinned tag (shallow, no submodules).
# Archives are checked against the digests pinned here; a folder's own SHA256SUMS,
# when present, must agree with them.
include(FetchContent)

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
