# qv_inline_page (cmake/embed_page.cmake): a page with its stylesheet and scripts written in, byte for
# byte whatever the text holds, and every page that would still load something, or break its own
# <script>/<style>, stopping the build.
#   cmake -DWORK=<empty scratch folder> -P embed_page_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/embed_page.cmake)

if(DEFINED PAGE)  # one refused page, run in a process of its own (a refusal ends the script)
  qv_inline_page("${PAGE}" "${PAGE}.out")
  return()
endif()

file(REMOVE_RECURSE "${WORK}")
set(failures 0)

# Text CMake could take apart: list separators, escapes, variable syntax, brackets, UTF-8, no final newline.
set(css "a::after{content:\"x;y\\\\\";}\n/* \${x} @{y} [[z]] 默认 */\nb{c:d}")
set(js "var s = 'a;b', t = \"\\\\n\", u = '\${x}', v = [[1]];\nif (s < t && t > u) {}\n")
set(lib "window.lib = 1;\n")
file(WRITE "${WORK}/ok/page.css" "${css}")
file(WRITE "${WORK}/ok/page.js" "${js}")
file(WRITE "${WORK}/ok/vendor/lib.js" "${lib}")
file(WRITE "${WORK}/ok/index.html"
  "<head>\n<link rel=\"icon\" href=\"data:,\">\n<link rel=\"stylesheet\" href=\"page.css\">\n</head>\n"
  "<body><p>&lt;script src=x&gt; stays text</p>\n"
  "<script src=\"vendor/lib.js\"></script>\n<script src=\"vendor/lib.js\" id=\"lib\" type=\"text/plain\"></script>\n"
  "<script src=\"page.js\"></script>\n</body>\n")
qv_inline_page("${WORK}/ok/index.html" "${WORK}/ok/out.html")
file(READ "${WORK}/ok/out.html" got)
string(CONCAT want
  "<head>\n<link rel=\"icon\" href=\"data:,\">\n<style>\n${css}</style>\n</head>\n"
  "<body><p>&lt;script src=x&gt; stays text</p>\n"
  "<script>\n${lib}</script>\n<script id=\"lib\" type=\"text/plain\">\n${lib}</script>\n"
  "<script>\n${js}</script>\n</body>\n")
if(NOT got STREQUAL want)
  message(SEND_ERROR "inlined page differs:\n--- got\n${got}\n--- want\n${want}")
  math(EXPR failures "${failures} + 1")
endif()

# case name | page body | the file the page links, and its text | words of the refusal
set(refused
  "outside|<script src=\"https://cdn.example/x.js\"></script>|||not a file of the page's folder"
  "rooted|<script src=\"/send.js\"></script>|||not a file of the page's folder"
  "parent|<script src=\"../x.js\"></script>|||not a file of the page's folder"
  "missing|<script src=\"gone.js\"></script>|||does not exist"
  "module|<script type=\"module\" src=\"a.js\"></script>|a.js|x()|cannot be inlined"
  "handler|<script src=\"a.js\" onload=\"x()\"></script>|a.js|x()|cannot be inlined"
  "reordered|<link href=\"a.css\" rel=\"stylesheet\">|a.css|b{}|cannot be inlined"
  "ends-script|<script src=\"a.js\"></script>|a.js|s = '</SCRIPT>'|would break"
  "comment|<script src=\"a.js\"></script>|a.js|s = '<!--'|would break"
  "ends-style|<link rel=\"stylesheet\" href=\"a.css\">|a.css|a::after{content:\"</style>\"}|would break"
  "gone-picture|<img src=\"./pics/gone.png\" alt=\"\">|||does not exist"
  "parent-picture|<img src=\"pics/../../x.png\">|||not a file of the page's folder")
foreach(row IN LISTS refused)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 body)
  list(GET row 2 linked)
  list(GET row 3 text)
  list(GET row 4 words)
  if(NOT linked STREQUAL "")
    file(WRITE "${WORK}/${name}/${linked}" "${text}")
  endif()
  file(WRITE "${WORK}/${name}/index.html" "<p>page</p>\n${body}\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DPAGE=${WORK}/${name}/index.html -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  if(rc EQUAL 0 OR EXISTS "${WORK}/${name}/index.html.out" OR NOT err MATCHES "${words}")
    message(SEND_ERROR "${name}: want a refusal with \"${words}\", got exit ${rc}: ${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# The files the markup names: those of the page's folder are handed back, cleaned of "./"; rooted
# paths, fragments and other schemes (a data URL's ";" included) are not files of the page.
file(WRITE "${WORK}/refs/pics/a.png" "PNG")
file(WRITE "${WORK}/refs/index.html"
  "<link rel=\"icon\" href=\"./pics/a.png\">\n<img src=\"pics/a.png?w=1\" alt=\"\"><a href=\"/send\">s</a>\n"
  "<svg><use href=\"#i\"/></svg><img src=\"data:image/png;base64,{{x}}\"><a href=\"https://example.com/\">e</a>\n")
qv_inline_page("${WORK}/refs/index.html" "${WORK}/refs/out.html" refs)
if(NOT refs STREQUAL "pics/a.png;pics/a.png")
  message(SEND_ERROR "named files: got \"${refs}\", want \"pics/a.png;pics/a.png\"")
  math(EXPR failures "${failures} + 1")
endif()

# The whole step (embed_generate.cmake): a picture the page shows must be embedded too, or the
# program would serve a page with a broken image.
file(WRITE "${WORK}/gen/site/index.html" "<img src=\"./pics/a.png\" alt=\"\">\n")
file(WRITE "${WORK}/gen/site/pics/a.png" "PNG")
# case | TREES | the exit wanted | words of the output
foreach(row IN ITEMS "without|||not embedded" "with|site/pics|0|")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 trees)
  list(GET row 2 want_rc)
  list(GET row 3 words)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DBASE=${WORK}/gen -DTREES=${trees} -DPAGES=site -DOUT=${WORK}/gen/${name}.cpp
            -P ${CMAKE_CURRENT_LIST_DIR}/../../cmake/embed_generate.cmake
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  if(want_rc STREQUAL "0")
    set(ok FALSE)
    if(rc EQUAL 0 AND EXISTS "${WORK}/gen/${name}.cpp")
      file(READ "${WORK}/gen/${name}.cpp" cpp)
      string(FIND "${cpp}" "{\"site/pics/a.png\"" at)
      if(NOT at EQUAL -1)
        set(ok TRUE)
      endif()
    endif()
  else()
    set(ok FALSE)
    if(NOT rc EQUAL 0 AND NOT EXISTS "${WORK}/gen/${name}.cpp" AND err MATCHES "${words}")
      set(ok TRUE)
    endif()
  endif()
  if(NOT ok)
    message(SEND_ERROR "generate ${name} the picture's folder: exit ${rc}: ${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
if(failures)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
