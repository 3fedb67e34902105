# The core's layers: one static library per layer, each linking only the layers below it.
#
# This table is the one place the dependency graph is written. orvex_add_layers() turns it
# into libraries for the release core, the sanitized copy and the fuzz build alike.
#
# Each layer compiles against an include root of its own in the build tree
# (include/<layer>/), holding symbolic links to its own headers only; it sees the headers
# of the layers it links through their roots, and nothing else. An include of a higher
# layer ("core/errors.hpp" from the foundation, "core/orchestration/..." from streaming)
# therefore fails to compile: no root on the path holds that file. No target has src/ on
# its include path.
#
# Layers are listed bottom-up; a layer may name only layers listed before it, so the
# graph has no cycles.
#
#   ORVEX_LAYER_<name>_DIR       folder under src/core ("." for the modules at its top
#                                level, which are linked one header at a time); empty for
#                                a layer of headers elsewhere (core_types)
#   ORVEX_LAYER_<name>_DEPS      the layers below it that its headers and sources include
#   ORVEX_LAYER_<name>_PUBLIC    third-party libraries its headers include
#   ORVEX_LAYER_<name>_PRIVATE   third-party libraries only its sources include
#   ORVEX_LAYER_<name>_DEFS      build-time settings its sources read

set(ORVEX_LAYERS base net service core_types data api tracing tunnels streaming orchestration container)

# The foundation: values, text, time, environment, runtime, processes (knows nothing of
# the service). asio_impl.cpp compiles Asio's and Beast's non-template parts (SSL too).
set(ORVEX_LAYER_base_DIR base)
set(ORVEX_LAYER_base_DEPS)
set(ORVEX_LAYER_base_PUBLIC fmt::fmt nlohmann_json::nlohmann_json Boost::headers date::date
  ICU::uc ICU::i18n ICU::data Threads::Threads PkgConfig::SODIUM ${CMAKE_DL_LIBS})
set(ORVEX_LAYER_base_PRIVATE OpenSSL::SSL OpenSSL::Crypto)
set(ORVEX_LAYER_base_DEFS)

# The HTTP transport (libcurl stays inside it; OpenSSL for the trusted certificates it
# hands to libcurl and to the relay's TLS context).
set(ORVEX_LAYER_net_DIR net)
set(ORVEX_LAYER_net_DEPS base)
set(ORVEX_LAYER_net_PUBLIC)
set(ORVEX_LAYER_net_PRIVATE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
set(ORVEX_LAYER_net_DEFS)

# The service's single modules at the top of src/core.
set(ORVEX_LAYER_service_DIR .)
set(ORVEX_LAYER_service_DEPS base net)
set(ORVEX_LAYER_service_PUBLIC)
set(ORVEX_LAYER_service_PRIVATE PkgConfig::SECP256K1 PkgConfig::CRYPTOPP PkgConfig::RE2)
set(ORVEX_LAYER_service_DEFS
  ORVEX_UPGRADE_URL="${ORVEX_UPGRADE_URL}"
  ORVEX_CORE_SOURCE_DIR="${CMAKE_SOURCE_DIR}/src/core"
  ORVEX_DEFAULT_PROD_BACKEND_URL="${ORVEX_PROD_BACKEND_URL}"
  ORVEX_DEFAULT_DEV_BACKEND_URL="${ORVEX_DEV_BACKEND_URL}"
  ORVEX_DEFAULT_FRONTEND_URL="${ORVEX_FRONTEND_URL}")

# Records shared by the areas and the Python faces (headers only).
set(ORVEX_LAYER_core_types_DIR)
set(ORVEX_LAYER_core_types_DEPS base)

set(ORVEX_LAYER_data_DIR data)
set(ORVEX_LAYER_data_DEPS base service)

set(ORVEX_LAYER_api_DIR api)
set(ORVEX_LAYER_api_DEPS base net service)
set(ORVEX_LAYER_api_PRIVATE PkgConfig::LIBARCHIVE PkgConfig::ZLIB)

set(ORVEX_LAYER_tracing_DIR tracing)
set(ORVEX_LAYER_tracing_DEPS base net service)
set(ORVEX_LAYER_tracing_PRIVATE ${ORVEX_SQLITE})

set(ORVEX_LAYER_tunnels_DIR tunnels)
set(ORVEX_LAYER_tunnels_DEPS base net service)
set(ORVEX_LAYER_tunnels_PRIVATE PkgConfig::CARES OpenSSL::SSL OpenSSL::Crypto Boost::url PkgConfig::RE2)
set(ORVEX_LAYER_tunnels_DEFS
  ORVEX_DEFAULT_CLOUDFLARED_RELEASES_URL="${ORVEX_CLOUDFLARED_RELEASES_URL}")

set(ORVEX_LAYER_streaming_DIR streaming)
set(ORVEX_LAYER_streaming_DEPS base net service api core_types)

set(ORVEX_LAYER_orchestration_DIR orchestration)
set(ORVEX_LAYER_orchestration_DEPS base net service api streaming)
set(ORVEX_LAYER_orchestration_PRIVATE PkgConfig::TOMLPP)
set(ORVEX_LAYER_orchestration_DEFS
  ORVEX_DEFAULT_PROD_STATUS_MIRROR_HOST="${ORVEX_PROD_STATUS_MIRROR_HOST}"
  ORVEX_DEFAULT_DEV_STATUS_MIRROR_HOST="${ORVEX_DEV_STATUS_MIRROR_HOST}")

set(ORVEX_LAYER_container_DIR container)
set(ORVEX_LAYER_container_DEPS base net service data api)
set(ORVEX_LAYER_container_PRIVATE PkgConfig::RE2)

# Third-party libraries the users of the whole core (tests, benchmarks) have always been
# given with it: the umbrella orvex_core passes them on.
set(ORVEX_CORE_USER_LIBS fmt::fmt nlohmann_json::nlohmann_json Boost::headers date::date
  ICU::uc ICU::i18n ICU::data Threads::Threads CURL::libcurl
  PkgConfig::SECP256K1 PkgConfig::CRYPTOPP PkgConfig::SODIUM PkgConfig::RE2 PkgConfig::TOMLPP)

set(ORVEX_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include)

# orvex_link_dir(target link): a symbolic link, replaced when it points elsewhere.
function(orvex_link_path target link)
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} current)
    if(current STREQUAL target)
      return()
    endif()
    file(REMOVE ${link})
  endif()
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${target} ${link} SYMBOLIC)
endfunction()

# orvex_make_root(dir link_dir source_dir [GLOB pattern...]): the include root <dir>
# holding <link_dir> as a link to <source_dir>, or, with GLOB, one link per matching file
# of <source_dir> inside <dir>/<link_dir> (stale links removed).
function(orvex_make_root dir link_dir source_dir)
  cmake_parse_arguments(ARG "" "" "GLOB" ${ARGN})
  if(NOT ARG_GLOB)
    orvex_link_path(${source_dir} ${dir}/${link_dir})
    return()
  endif()
  set(wanted)
  foreach(pattern ${ARG_GLOB})
    file(GLOB found CONFIGURE_DEPENDS ${source_dir}/${pattern})
    list(APPEND wanted ${found})
  endforeach()
  file(GLOB existing ${dir}/${link_dir}/*)
  foreach(link ${existing})
    get_filename_component(name ${link} NAME)
    if(NOT EXISTS ${source_dir}/${name} OR NOT ${source_dir}/${name} IN_LIST wanted)
      file(REMOVE ${link})
    endif()
  endforeach()
  foreach(file ${wanted})
    get_filename_component(name ${file} NAME)
    orvex_link_path(${file} ${dir}/${link_dir}/${name})
  endforeach()
endfunction()

# The layers' roots, made once per configure (shared by every copy of the layers).
function(orvex_make_layer_roots)
  # Every folder of src/core belongs to a layer: a new one must be placed in the table.
  file(GLOB entries RELATIVE ${CMAKE_SOURCE_DIR}/src/core ${CMAKE_SOURCE_DIR}/src/core/*)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/core/${entry})
      set(placed OFF)
      foreach(layer ${ORVEX_LAYERS})
        if(ORVEX_LAYER_${layer}_DIR STREQUAL entry)
          set(placed ON)
        endif()
      endforeach()
      if(NOT placed)
        message(FATAL_ERROR "src/core/${entry} is in no layer: add it to cmake/layers.cmake")
      endif()
    endif()
  endforeach()
  foreach(layer ${ORVEX_LAYERS})
    set(root ${ORVEX_INCLUDE_ROOTS}/${layer})
    set(dir ${ORVEX_LAYER_${layer}_DIR})
    if(layer STREQUAL "core_types")
      orvex_make_root(${root} core_types ${CMAKE_SOURCE_DIR}/src/core_types)
    elseif(dir STREQUAL ".")
      orvex_make_root(${root} core ${CMAKE_SOURCE_DIR}/src/core GLOB *.hpp *.inc)
    else()
      orvex_make_root(${root} core/${dir} ${CMAKE_SOURCE_DIR}/src/core/${dir})
    endif()
  endforeach()
endfunction()

# orvex_add_layers(SUFFIX s [NO_UNITY] [ASIO_HEADER_ONLY] [BATCH_SIZE n]
#                  [COMPILE_OPTIONS opt...] [PRIVATE_OPTIONS opt...] [LINK_OPTIONS opt...]
#                  [SOURCES_<layer> file...] [HEADER_ONLY_<layer> lib...]):
# one library orvex_<layer><s> per layer of the table, and the umbrella orvex_core<s>
# (INTERFACE, every layer, with the libraries its users have always been given).
# COMPILE_OPTIONS are given to every unit of the layers and of their users (PUBLIC),
# PRIVATE_OPTIONS to the layers' own units, LINK_OPTIONS to what links the umbrella;
# BATCH_SIZE sets the layers' unity batches. With any SOURCES_<layer>, each layer is
# built from the named files of its folder only (a layer given none is headers only): the
# fuzz build compiles only what its targets reach. ASIO_HEADER_ONLY uses Asio and Beast
# from their headers (no asio_impl.cpp). HEADER_ONLY_<layer> names third-party libraries
# of a layer that are compiled from their headers there instead of linked.
function(orvex_add_layers)
  set(multi COMPILE_OPTIONS)
  foreach(layer ${ORVEX_LAYERS})
    list(APPEND multi SOURCES_${layer} HEADER_ONLY_${layer})
  endforeach()
  list(APPEND multi PRIVATE_OPTIONS LINK_OPTIONS)
  cmake_parse_arguments(ARG "NO_UNITY;ASIO_HEADER_ONLY" "SUFFIX;BATCH_SIZE" "${multi}" ${ARGN})
  set(s ${ARG_SUFFIX})
  set(subset OFF)
  foreach(layer ${ORVEX_LAYERS})
    if(ARG_SOURCES_${layer})
      set(subset ON)
    endif()
  endforeach()

  set(pch_owner)
  set(done)
  foreach(layer ${ORVEX_LAYERS})
    set(name orvex_${layer}${s})
    foreach(dep ${ORVEX_LAYER_${layer}_DEPS})
      if(NOT dep IN_LIST done)
        message(FATAL_ERROR "layer ${layer} uses ${dep}, which is not listed below it in cmake/layers.cmake")
      endif()
    endforeach()
    list(APPEND done ${layer})

    set(dir ${ORVEX_LAYER_${layer}_DIR})
    set(sources)
    if(subset)
      foreach(file ${ARG_SOURCES_${layer}})
        list(APPEND sources ${CMAKE_SOURCE_DIR}/src/core/${dir}/${file})
      endforeach()
    elseif(dir)
      file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/core/${dir}/*.cpp)
    endif()
    if(ARG_ASIO_HEADER_ONLY)
      list(FILTER sources EXCLUDE REGEX "/base/asio_impl\\.cpp$")
    endif()
    list(TRANSFORM ORVEX_LAYER_${layer}_DEPS PREPEND orvex_ OUTPUT_VARIABLE deps)
    list(TRANSFORM deps APPEND "${s}")

    if(NOT sources)
      add_library(${name} INTERFACE)
      target_include_directories(${name} INTERFACE ${ORVEX_INCLUDE_ROOTS}/${layer})
      target_link_libraries(${name} INTERFACE ${deps} ${ORVEX_LAYER_${layer}_PUBLIC})
      continue()
    endif()

    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${ORVEX_INCLUDE_ROOTS}/${layer})
    target_link_libraries(${name} PUBLIC ${deps} ${ORVEX_LAYER_${layer}_PUBLIC})
    set(private_libs ${ORVEX_LAYER_${layer}_PRIVATE})
    if(ARG_HEADER_ONLY_${layer})
      list(REMOVE_ITEM private_libs ${ARG_HEADER_ONLY_${layer}})
    endif()
    target_link_libraries(${name} PRIVATE ${private_libs})
    target_compile_definitions(${name} PRIVATE ${ORVEX_LAYER_${layer}_DEFS})
    target_compile_options(${name} PUBLIC ${ARG_COMPILE_OPTIONS})
    target_compile_options(${name} PRIVATE ${ARG_PRIVATE_OPTIONS})
    if(ARG_NO_UNITY)
      set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
    elseif(ARG_BATCH_SIZE)
      set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${ARG_BATCH_SIZE})
    endif()
    if(layer STREQUAL "base")
      # Every unit compiles with -pthread (as re2's flags ask of its users), so that all
      # of them can take the one precompiled header.
      target_compile_options(${name} PUBLIC -pthread)
      if(ARG_ASIO_HEADER_ONLY)
        target_compile_definitions(${name} PUBLIC BOOST_ASIO_NO_DEPRECATED)
      else()
        # Asio and Beast in their separate-compilation modes: their non-template
        # functions are compiled once, in src/core/base/asio_impl.cpp, not in every unit
        # that includes them.
        target_compile_definitions(${name} PUBLIC
          BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
      endif()
    endif()
    if(NOT pch_owner)
      # The layers' precompiled header, made once by the lowest layer and reused by the
      # others (they compile with the same flags; their extra definitions appear in none
      # of its headers). CMake compiles its users with -Winvalid-pch: a header that
      # stops being taken shows up as a warning instead of costing build time.
      set(pch_owner ${name})
      target_precompile_headers(${name} PRIVATE ${ORVEX_COMMON_PCH} <boost/asio/awaitable.hpp>)
    else()
      target_precompile_headers(${name} REUSE_FROM ${pch_owner})
    endif()
  endforeach()

  list(TRANSFORM ORVEX_LAYERS PREPEND orvex_ OUTPUT_VARIABLE all)
  list(TRANSFORM all APPEND "${s}")
  add_library(orvex_core${s} INTERFACE)
  target_link_libraries(orvex_core${s} INTERFACE ${all} ${ORVEX_CORE_USER_LIBS})
  target_link_options(orvex_core${s} INTERFACE ${ARG_LINK_OPTIONS})
  set(ORVEX_LAYER_TARGETS${s} ${all} PARENT_SCOPE)
  set(ORVEX_LAYER_PCH_TARGET${s} ${pch_owner} PARENT_SCOPE)
endfunction()

# A unit of its own, beside the batches, so that it compiles in parallel with them.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/core/base/asio_impl.cpp PROPERTIES
  SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)

orvex_make_layer_roots()
