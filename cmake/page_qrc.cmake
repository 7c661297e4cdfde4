# Writes a Qt resource file listing every file of the built page under /page,
# plus the application icon under /icons.
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
set(body "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/page\">\n")
foreach(f ${files})
  string(APPEND body "  <file alias=\"${f}\">${DIST}/${f}</file>\n")
endforeach()
string(APPEND body "</qresource>\n<qresource prefix=\"/icons\">\n  <file alias=\"korvelle.png\">${ICON}</file>\n</qresource>\n</RCC>\n")
file(WRITE ${QRC}.new "${body}")
file(COPY_FILE ${QRC}.new ${QRC} ONLY_IF_DIFFERENT)
