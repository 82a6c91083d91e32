# Builds every program of DIR (PRELUDE in front, as the library embeds it) with CLANG for a
# SPIR device that has cl_khr_fp16, once with CL_RG images and once with two-channel images
# as CL_R (-DZB_RG_AS_R). Fails on any error or warning.
file(GLOB _programs "${DIR}/*.cl")
list(SORT _programs)
if(NOT _programs)
  message(FATAL_ERROR "no programs in ${DIR}")
endif()
file(READ "${PRELUDE}" _prelude)
set(_work "${CMAKE_CURRENT_BINARY_DIR}/imgops_kernels_fp16")
file(MAKE_DIRECTORY "${_work}")
set(_failed "")
foreach(_program IN LISTS _programs)
  get_filename_component(_name "${_program}" NAME_WE)
  file(READ "${_program}" _text)
  # The half-precision path must be the one compiled.
  file(WRITE "${_work}/${_name}.cl"
       "${_prelude}\n#ifndef ZB_HAVE_FP16\n#error half precision not selected\n#endif\n#line 1\n${_text}")
  foreach(_variant "" "-DZB_RG_AS_R")
    execute_process(
      COMMAND "${CLANG}" -x cl -cl-std=CL2.0 -target spir64 -Xclang -finclude-default-header -cl-mad-enable
              -Werror ${_variant} -fsyntax-only "${_work}/${_name}.cl"
      RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(SEND_ERROR "${_name} ${_variant}:\n${_out}${_err}")
      list(APPEND _failed "${_name}${_variant}")
    endif()
  endforeach()
endforeach()
if(_failed)
  message(FATAL_ERROR "kernel builds failed: ${_failed}")
endif()
message(STATUS "every program builds with half precision, with and without CL_RG images")
