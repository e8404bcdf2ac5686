# The product's layers, one a folder, each an object library, from the bottom:
#
#   kesto_api       recorder/kesto.h alone: the public header (an interface target)
#   kesto_log       log/: the log base and the one way into the host's callback
#   kesto_files     files/: file types and names, the writer, the tag rewriter
#   kesto_capture   capture/: the input unit's callback, the queue, the encoder, the file lifecycle
#   kesto_playthru  playthru/: play-through from the loopback device to the output
#   kesto_recorder  recorder/: the exported functions and recording control
#
# and under them all the platform library. A layer names the layers below it
# that it uses (BELOW), and sees only them, in two ways that fail the build:
# - includes: a layer's sources find headers only through the include roots
#   of itself and the layers it names (a root holds one folder), and each of
#   its headers is compiled alone with those roots, so an include of a
#   higher layer's header is "No such file";
# - links: the layer's objects and those of the layers below it are linked
#   into a check library of their own with -Wl,--no-undefined, so a call into
#   a layer that is not below it (a cycle among them) is an undefined reference.
# A layer is declared after those it names, so the declarations have no cycle.

set(KESTO_LAYER_ROOTS ${CMAKE_BINARY_DIR}/layers/include)

# The public header: every layer and every host may include it, as
# "recorder/kesto.h", without seeing the rest of recorder/.
file(MAKE_DIRECTORY ${KESTO_LAYER_ROOTS}/api/recorder)
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/recorder/kesto.h ${KESTO_LAYER_ROOTS}/api/recorder/kesto.h SYMBOLIC)
add_library(kesto_api INTERFACE)
target_include_directories(kesto_api INTERFACE $<BUILD_INTERFACE:${KESTO_LAYER_ROOTS}/api>)
set_property(GLOBAL PROPERTY KESTO_LAYER_api api)

# kesto_layer(NAME SOURCES a.cpp ... HEADERS a.h ... [BELOW layer ...] [LIBS library ...]
#             [NOT_LISTED file ...])
# Declares kesto_NAME from the folder of the calling CMakeLists.txt (named
# NAME). Every source and header of the folder is listed (NOT_LISTED: those
# that belong to another target), so none escapes the checks.
function(kesto_layer name)
  cmake_parse_arguments(L "" "" "SOURCES;HEADERS;BELOW;LIBS;NOT_LISTED" ${ARGN})
  file(GLOB present RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(REMOVE_ITEM present ${L_SOURCES} ${L_HEADERS} ${L_NOT_LISTED})
  if(present)
    message(FATAL_ERROR "layer ${name}: ${present} not listed in ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  set(target kesto_${name})
  set(root ${KESTO_LAYER_ROOTS}/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${name} SYMBOLIC)

  add_library(${target} OBJECT ${L_SOURCES} ${L_HEADERS})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
  # libkesto.so shows only its exported functions.
  target_compile_options(${target} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  set(closure ${name})
  foreach(below IN LISTS L_BELOW)
    get_property(lower GLOBAL PROPERTY KESTO_LAYER_${below})
    if(NOT lower)
      message(FATAL_ERROR "layer ${name}: '${below}' is not a layer declared before it")
    endif()
    list(APPEND closure ${lower})
    target_link_libraries(${target} PUBLIC kesto_${below})
  endforeach()
  target_link_libraries(${target} PUBLIC ${L_LIBS})
  list(REMOVE_DUPLICATES closure)
  set_property(GLOBAL PROPERTY KESTO_LAYER_${name} ${closure})
  set_property(GLOBAL APPEND PROPERTY KESTO_LAYERS ${target})
  set_property(GLOBAL APPEND PROPERTY KESTO_LAYER_NAMES ${name})
  list(GET L_HEADERS 0 first)
  set_property(GLOBAL PROPERTY KESTO_LAYER_HEADER_${name} ${name}/${first})

  # The check library: every header alone, and the objects of the layer and
  # of those below it, linked with nothing left undefined.
  set(checks)
  foreach(header IN LISTS L_HEADERS)
    get_filename_component(stem ${header} NAME_WE)
    set(check ${CMAKE_BINARY_DIR}/layers/headers/${name}/${stem}.cpp)
    file(CONFIGURE OUTPUT ${check} CONTENT "#include \"${name}/${header}\"\n")
    list(APPEND checks ${check})
  endforeach()
  set(objects)
  foreach(layer IN LISTS closure)
    if(TARGET kesto_${layer} AND NOT layer STREQUAL "api")
      list(APPEND objects kesto_${layer})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY KESTO_LAYER_OBJECTS_${name} ${objects})
  kesto_layer_library(${target}_check "${checks}" ${name})
  set_target_properties(${target}_check PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layers)
endfunction()

# kesto_layer_library(TARGET "SOURCES" LAYER): a shared library of SOURCES,
# the objects of LAYER and those of the layers below it, with nothing left
# undefined.
function(kesto_layer_library target sources layer)
  get_property(objects GLOBAL PROPERTY KESTO_LAYER_OBJECTS_${layer})
  add_library(${target} SHARED ${sources})
  target_link_libraries(${target} PRIVATE ${objects})
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()
