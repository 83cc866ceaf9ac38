# qv_catalogues(out_var): one JSON catalogue per po/<lang>.po, made by the build: msgfmt checks and
# compiles the catalogue, tools/catalogue.cpp writes it as JSON (and fails on placeholders that do not
# match). Sets `out_var` to the entries for qv_embed_tree's GENERATED ("i18n/en.json=<file>").
# Whether every text is translated is a test (scripts/update-po --check), so a half-done catalogue
# still builds while it is being written.
find_program(QV_MSGFMT msgfmt)
if(NOT QV_MSGFMT)
  message(FATAL_ERROR "msgfmt not found: scripts/install-deps installs gettext")
endif()

function(qv_catalogues out_var)
  file(GLOB catalogues CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/po/*.po)
  set(entries "")
  foreach(po IN LISTS catalogues)
    get_filename_component(lang ${po} NAME_WE)
    set(mo ${CMAKE_CURRENT_BINARY_DIR}/i18n/${lang}.mo)
    set(json ${CMAKE_CURRENT_BINARY_DIR}/i18n/${lang}.json)
    add_custom_command(
      OUTPUT ${json}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/i18n
      COMMAND ${QV_MSGFMT} --check-format --check-domain -o ${mo} ${po}
      COMMAND qv_catalogue ${mo} ${json}
      DEPENDS ${po} qv_catalogue
      COMMENT "Catalogue ${lang}"
      VERBATIM)
    list(APPEND entries "i18n/${lang}.json=${json}")
  endforeach()
  set(${out_var} "${entries}" PARENT_SCOPE)
endfunction()
