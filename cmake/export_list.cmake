# Writes OUTPUT, the module definition file of libtarn.dll: every global tarn_* that the library's
# OBJECTS define, as NM lists them, which is what tarn.map exports from libtarn.so.1.
# Usage: cmake -DNM=nm -DOUTPUT=tarn.def "-DOBJECTS=a.obj|b.obj" -P export_list.cmake
string(REPLACE "|" ";" objects "${OBJECTS}")
execute_process(COMMAND ${NM} --defined-only --extern-only ${objects}
  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[ \t][TD] tarn_[A-Za-z0-9_]+" lines "${symbols}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[ \t][TD] " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
if(NOT names)
  message(FATAL_ERROR "no tarn_* call in the library's objects")
endif()
list(JOIN names "\n  " exports)
file(WRITE ${OUTPUT} "EXPORTS\n  ${exports}\n")
