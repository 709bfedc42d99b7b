# Writes the manual page of nb-docdb-digest from its own --help text, so the two
# never differ: cmake -DTOOL=path/to/nb-docdb-digest -DOUT=nb-docdb-digest.1 -P man_page.cmake
execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help failed: ${rc}")
endif()
# Backslashes are roff escapes; a line that starts with a dot or a quote would be a request.
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
file(WRITE ${OUT}
     ".TH NB-DOCDB-DIGEST 1 \"\" \"nb-docdb-query\" \"User Commands\"\n"
     ".SH NAME\n"
     "nb-docdb-digest \\- analyse MongoDB wire-protocol traffic in a capture\n"
     ".SH DESCRIPTION\n"
     ".nf\n"
     "${help}"
     ".fi\n"
     ".SH SEE ALSO\n"
     "nb-docdb-query(1), tcpdump(8)\n")
