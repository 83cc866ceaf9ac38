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
  "ends-style|<link rel=\"stylesheet\" href=\"a.css\">|a.css|a::after{content:\"</style>\"}|would break")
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

file(REMOVE_RECURSE "${WORK}")
if(failures)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
