# Include roots per layer. src/ itself is on no include path: each target gets a directory in
# the build tree that holds only a link named after its layer (include/url/url -> src/url), so
# includes keep their spelling ("url/url.hpp") while a layer cannot even name the header of a
# layer above it; linking only the layers below is then what makes a header reachable.
#
#   qmr_include_root(<target> <PUBLIC|PRIVATE> <layer>)
#       The whole layer directory.
#   qmr_include_root(<target> <PUBLIC|PRIVATE> <layer> HEADERS <header>...)
#       Only these headers of the layer (paths inside src/<layer>), in a root of the target's
#       own: a layer's public surface, or the one header a target may use.
function(qmr_include_root target scope layer)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "HEADERS")
  set(layer_dir ${PROJECT_SOURCE_DIR}/src/${layer})
  if(arg_HEADERS)
    set(root ${PROJECT_BINARY_DIR}/include/${target})
    file(REMOVE_RECURSE ${root})
    foreach(header ${arg_HEADERS})
      if(NOT EXISTS ${layer_dir}/${header})
        message(FATAL_ERROR "qmr_include_root: no header ${layer}/${header}")
      endif()
      get_filename_component(dir ${root}/${layer}/${header} DIRECTORY)
      file(MAKE_DIRECTORY ${dir})
      file(CREATE_LINK ${layer_dir}/${header} ${root}/${layer}/${header} SYMBOLIC)
    endforeach()
  else()
    set(root ${PROJECT_BINARY_DIR}/include/${layer})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${layer_dir} ${root}/${layer} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()
