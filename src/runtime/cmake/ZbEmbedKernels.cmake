# zb_embed_kernels(<target> DIR <folder> PRELUDE <file> [PRELUDE_FOR <name>] OUTPUT <file.cpp>
#                  FUNCTION <qualified name>)
# Embeds every <folder>/*.cl (program name = file name without .cl) into a generated source that
# defines `const ubo::ProgramSources& <FUNCTION>()`, with the prelude in front of each text (only
# in front of text <name> with PRELUDE_FOR, for texts that are built together as one program) and a
# SHA3-256 tag of all texts, both computed at build time. New or removed files reconfigure.
include_guard(GLOBAL)

function(zb_embed_kernels target)
  cmake_parse_arguments(A "" "DIR;PRELUDE;PRELUDE_FOR;OUTPUT;FUNCTION" "" ${ARGN})
  set(_ZB_EMBED_SCRIPT "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedKernelsScript.cmake")
  file(GLOB _cl_files CONFIGURE_DEPENDS "${A_DIR}/*.cl")
  list(SORT _cl_files)
  get_filename_component(_out_name "${A_OUTPUT}" NAME_WE)
  get_filename_component(_out_dir "${A_OUTPUT}" DIRECTORY)
  set(_work "${_out_dir}/${_out_name}_texts")
  set(_deps ${_cl_files} "${_ZB_EMBED_SCRIPT}")
  if(A_PRELUDE)
    # Watched even while it does not exist, so adding it later regenerates.
    file(GLOB _prelude_now CONFIGURE_DEPENDS "${A_PRELUDE}")
    list(APPEND _deps ${_prelude_now})
  endif()
  add_custom_command(
    OUTPUT "${A_OUTPUT}"
    COMMAND "${CMAKE_COMMAND}" "-DDIR=${A_DIR}" "-DPRELUDE=${A_PRELUDE}" "-DPRELUDE_FOR=${A_PRELUDE_FOR}"
            "-DOUT=${A_OUTPUT}"
            "-DWORK=${_work}" "-DFUNCTION=${A_FUNCTION}" -P "${_ZB_EMBED_SCRIPT}"
    DEPENDS ${_deps}
    COMMENT "Embedding OpenCL programs of ${A_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE "${A_OUTPUT}")
endfunction()
