# qv_inline_page(html out): writes to `out` the page `html` with every
#   <link rel="stylesheet" href="NAME">   replaced by <style>\n(NAME's text)</style>
#   <script src="NAME"></script>          replaced by <script>\n(NAME's text)</script>
#   <script src="NAME" id="x" type="y"></script>   the same with the attributes after src kept
#                                         (a data block: a worker's source the page reads as text)
# where NAME is a file beside the page or below its folder (vendor/x.js). A link to anything else,
# another way of linking a stylesheet or script, and text that would end the element early stop the
# build: the result must be one document that loads nothing.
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

    if(name STREQUAL "" OR name MATCHES "^/|:|(^|/)\\.\\.(/|$)")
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
  file(WRITE "${out}" "${result}")
endfunction()
