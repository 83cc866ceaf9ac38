# qv_embed_tree(target base [TREES dir...] [PAGES dir...]): compiles files below `base` into a static
# library that defines qv::embeddedFiles(), each entry named by its path relative to `base`
# ("frontend/desktop/index.html"). Rebuilt when a file changes.
#   TREES  every file below each dir, as it is.
#   PAGES  every .html file below each dir, with the stylesheets and scripts it links from its own
#          folder written into it: one self-contained document per page, while the source stays a
#          page that opens from the file system. The linked files are not embedded on their own.
#   GENERATED  files the build makes, each as NAME=FILE ("i18n/en.json=/build/.../en.json").
function(qv_embed_tree target base)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "TREES;PAGES;GENERATED")
  set(files "")
  foreach(dir IN LISTS arg_TREES arg_PAGES)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS LIST_DIRECTORIES false "${base}/${dir}/*")
    list(APPEND files ${found})
  endforeach()
  # The scripts pages share (../shared/ beside a page's folder) are written into them too.
  foreach(dir IN LISTS arg_PAGES)
    file(GLOB found CONFIGURE_DEPENDS LIST_DIRECTORIES false "${base}/${dir}/../shared/*")
    list(APPEND files ${found})
  endforeach()
  foreach(entry IN LISTS arg_GENERATED)
    string(REGEX REPLACE "^[^=]*=" "" made "${entry}")
    list(APPEND files ${made})
  endforeach()
  # Lists travel to the script joined by "|", a character no path here has.
  string(REPLACE ";" "|" trees "${arg_TREES}")
  string(REPLACE ";" "|" pages "${arg_PAGES}")
  string(REPLACE ";" "|" generated "${arg_GENERATED}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DBASE=${base} -DTREES=${trees} -DPAGES=${pages} -DGENERATED=${generated}
            -DOUT=${out}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake
            ${PROJECT_SOURCE_DIR}/cmake/embed_page.cmake
    COMMENT "Embedding ${arg_TREES} ${arg_PAGES}"
    VERBATIM)
  add_library(${target} STATIC "${out}")
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()
