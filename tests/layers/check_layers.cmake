# Fails when a file under SRC includes a header of a folder above its own layer.
# Usage: cmake -DSRC=<src folder> -P check_layers.cmake
# Layers, top to bottom; folders joined by | are one layer.
set(_layers
  "app"
  "algo"
  "imgops"
  "facebeauty/skin_soften"
  "facebeauty/skin_color_lab"
  "facebeauty/skin_color"
  "config"
  "runtime|mox|facebeauty/common")

if(NOT SRC)
  message(FATAL_ERROR "SRC not set")
endif()

# Rank of every folder, and which folder each public header belongs to.
set(_folders "")
list(LENGTH _layers _layer_count)
math(EXPR _last "${_layer_count} - 1")
foreach(_i RANGE ${_last})
  list(GET _layers ${_i} _layer)
  string(REPLACE "|" ";" _layer "${_layer}")
  foreach(_folder ${_layer})
    list(APPEND _folders ${_folder})
    set(_rank_${_folder} ${_i})
    file(GLOB_RECURSE _headers RELATIVE "${SRC}/${_folder}/include" "${SRC}/${_folder}/include/*.h")
    foreach(_h ${_headers})
      set(_owner_${_h} ${_folder})
    endforeach()
  endforeach()
endforeach()

file(GLOB_RECURSE _files RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.cpp" "${SRC}/*.c")
set(_errors "")
foreach(_file ${_files})
  set(_mine "")
  foreach(_folder ${_folders})
    string(LENGTH "${_folder}/" _n)
    string(SUBSTRING "${_file}" 0 ${_n} _head)
    if(_head STREQUAL "${_folder}/")
      set(_mine ${_folder})
    endif()
  endforeach()
  if(NOT _mine)
    list(APPEND _errors "${_file}: its folder has no layer")
    continue()
  endif()
  file(STRINGS "${SRC}/${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(_line ${_lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" _inc "${_line}")
    if(DEFINED _owner_${_inc})
      set(_theirs ${_owner_${_inc}})
      if(_rank_${_theirs} LESS _rank_${_mine})
        list(APPEND _errors "${_file} (${_mine}) includes ${_inc} (${_theirs})")
      endif()
    endif()
  endforeach()
endforeach()

if(_errors)
  list(JOIN _errors "\n  " _text)
  message(FATAL_ERROR "includes against the layers:\n  ${_text}")
endif()
list(LENGTH _files _count)
message(STATUS "layers hold for ${_count} files")
