# qv_inline_page(html out [refs_var]): writes to `out` the page `html` with every
#   <link rel="stylesheet" href="NAME">   replaced by <style>\n(NAME's text)</style>
#   <script src="NAME"></script>          replaced by <script>\n(NAME's text)</script>
#   <script src="NAME" id="x" type="y"></script>   the same with the attributes after src kept
#                                         (a data block: a worker's source the page reads as text)
# where NAME is a file beside the page or below its folder (vendor/x.js), or a script all pages share
# (../shared/x.js). A link to anything else,
# another way of linking a stylesheet or script, and text that would end the element early stop the
# build: the result must be one document that loads nothing.
# Every other src="NAME" or href="NAME" of the page's markup that names a file of its folder
# ("./assets/logo.png"; not "/x", "#x", "data:...") must exist; `refs_var`, when given, receives
# these names, cleaned of "./", for the caller to check they are served.
function(qv_inline_page html out)
  get_filename_component(dir "${html}" DIRECTORY)
  file(READ "${html}" rest)
  set(link_re "<link rel=\"stylesheet\" href=\"([^\"]*)\">|<script src=\"([^\"]*)\"(( [a-z]+=\"[a-zA-Z0-9/_-]*\")*)></script>")
  set(result "")
  set(markup "")  # the page's own text, links left out
  while(TRUE)
    # Scanned left to right, so inlined text is never scanned again.
    string(REGEX MATCH "${link_re}" link "${rest}")
    set(style "${CMAKE_MATCH_1}")  # an unmatched group is unset: if() would compare its name
    set(script "${CMAKE_MATCH_2}")
    set(attrs "${CMAKE_MATCH_3}")
    if(link STREQUAL "")
      break()
    elseif(style STREQUAL "")
      set(kind script)
      set(name "${script}")
    else()
      set(kind style)
      set(name "${style}")
    endif()
    string(FIND "${rest}" "${link}" at)
    string(LENGTH "${link}" len)
    string(SUBSTRING "${rest}" 0 ${at} before)
    math(EXPR after "${at} + ${len}")
    string(SUBSTRING "${rest}" ${after} -1 rest)

    # Beside the page, below its folder, or one of the scripts every page shares (../shared/).
    if(name STREQUAL "" OR (name MATCHES "^/|:|(^|/)\\.\\.(/|$)" AND NOT name MATCHES "^\\.\\./shared/[A-Za-z0-9_.-]+$"))
      message(FATAL_ERROR "${html}: ${name} is not a file of the page's folder")
    endif()
    if(NOT EXISTS "${dir}/${name}" OR IS_DIRECTORY "${dir}/${name}")
      message(FATAL_ERROR "${html}: ${name} does not exist")
    endif()
    file(READ "${dir}/${name}" text)
    string(TOLOWER "${text}" lower)
    string(FIND "${lower}" "</${kind}" closes)
    string(FIND "${lower}" "<!--" opens)
    if(NOT closes EQUAL -1 OR NOT opens EQUAL -1)
      message(FATAL_ERROR "${html}: ${name} holds \"</${kind}\" or \"<!--\", which would break its inlined <${kind}>")
    endif()
    string(APPEND result "${before}<${kind}${attrs}>\n${text}</${kind}>")
    string(APPEND markup "${before}")
  endwhile()
  string(APPEND result "${rest}")
  string(APPEND markup "${rest}")

  string(TOLOWER "${markup}" lower)
  if(lower MATCHES "<script[^>]*[ \t\n]src[ \t\n]*=|<link[^>]*stylesheet")
    message(FATAL_ERROR "${html}: links a stylesheet or script that cannot be inlined; "
                        "write <link rel=\"stylesheet\" href=\"NAME\"> or <script src=\"NAME\"></script>")
  endif()

  set(refs "")
  set(rest "${markup}")
  while(TRUE)
    # Not a list of matches: a data URL's ";" would split it.
    string(REGEX MATCH "[ \t\n](src|href)=\"([^\"]*)\"" attr "${rest}")
    if(attr STREQUAL "")
      break()
    endif()
    set(name "${CMAKE_MATCH_2}")
    string(FIND "${rest}" "${attr}" at)
    string(LENGTH "${attr}" len)
    math(EXPR after "${at} + ${len}")
    string(SUBSTRING "${rest}" ${after} -1 rest)
    string(REGEX REPLACE "[?#].*" "" name "${name}")
    if(name STREQUAL "" OR name MATCHES "^/|:")
      continue()
    endif()
    string(REGEX REPLACE "^(\\./)+" "" name "${name}")
    if(name MATCHES "(^|/)\\.\\.(/|$)")
      message(FATAL_ERROR "${html}: ${name} is not a file of the page's folder")
    endif()
    if(NOT EXISTS "${dir}/${name}" OR IS_DIRECTORY "${dir}/${name}")
      message(FATAL_ERROR "${html}: ${name} does not exist")
    endif()
    list(APPEND refs "${name}")
  endwhile()
  if(ARGC GREATER 2)
    set(${ARGV2} "${refs}" PARENT_SCOPE)
  endif()
  file(WRITE "${out}" "${result}")
endfunction()
