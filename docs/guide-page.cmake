# Turns docs/user-guide.md into the user guide page beside the program: cmark-gfm (with its table
# extension) renders the body, which goes into a small HTML page with its own stylesheet.
#   cmake -DCMARK=<cmark-gfm> -DIN=<user-guide.md> -DOUT=<page.html> -P guide-page.cmake
execute_process(COMMAND "${CMARK}" --extension table --extension autolink --to html "${IN}"
  OUTPUT_VARIABLE body RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmark-gfm could not render ${IN}")
endif()
file(WRITE "${OUT}.part" [=[<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quorvane User Guide</title>
<style>
body { max-width: 52em; margin: 2em auto; padding: 0 1.5em; font: 16px/1.55 "Roboto", "Helvetica Neue", Arial, sans-serif; color: #1e2126; background: #fbfbfc; }
h1, h2, h3 { line-height: 1.25; color: #15171b; }
h2 { margin-top: 2em; padding-bottom: .2em; border-bottom: 1px solid #d9dce1; }
code, kbd { font: .92em "DejaVu Sans Mono", monospace; background: #eceef1; padding: .05em .3em; border-radius: 3px; }
table { border-collapse: collapse; margin: 1em 0; }
th, td { border: 1px solid #d9dce1; padding: .3em .7em; text-align: left; vertical-align: top; }
th { background: #eceef1; }
img { max-width: 100%; border: 1px solid #c9cdd3; border-radius: 4px; }
a { color: #2a63b8; }
</style>
</head>
<body>
]=])
file(APPEND "${OUT}.part" "${body}")
file(APPEND "${OUT}.part" "</body>\n</html>\n")
file(RENAME "${OUT}.part" "${OUT}")
