# Base layer of the image library: image records, memory layer, SoC detection, affinity and pools.
zb_add_test(mox_base_image_test SOURCES base_image_test.cpp LIBS zb_mox)

# The memory layer with the legacy memory manager of the share-buffer library loaded.
zb_add_test(mox_base_mem_test SOURCES base_mem_test.cpp LIBS zb_mox)
if(TARGET zamu_mempool)
  add_dependencies(mox_base_mem_test zamu_mempool)
endif()

# The manager is looked for once per process, so each failed load has an executable of its own.
add_library(mox_legacy_partial SHARED legacy_partial.cpp)
set_target_properties(mox_legacy_partial PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
zb_add_test(mox_base_mem_nolib_test SOURCES base_mem_fallback_test.cpp LIBS zb_mox ${CMAKE_DL_LIBS})
target_compile_definitions(mox_base_mem_nolib_test PRIVATE
  MOX_LEGACY_CANDIDATE="${CMAKE_CURRENT_BINARY_DIR}/missing/libzamu.mempool.so"
  MOX_EXPECTED_MESSAGE="Failed to dlopen libzamu.mempool.so")
zb_add_test(mox_base_mem_partial_test SOURCES base_mem_fallback_test.cpp LIBS zb_mox ${CMAKE_DL_LIBS})
target_compile_definitions(mox_base_mem_partial_test PRIVATE
  MOX_LEGACY_CANDIDATE="$<TARGET_FILE:mox_legacy_partial>"
  MOX_EXPECTED_MESSAGE="Failed to load symbol  moxLegacyMemDumpMemMgrStack")
add_dependencies(mox_base_mem_partial_test mox_legacy_partial)

# SoC detection from recorded inputs, big cores and affinity.
zb_add_test(mox_base_soc_test SOURCES base_soc_test.cpp LIBS zb_mox zb_test_support)

# Base worker pool.
zb_add_test(mox_base_pool_test SOURCES base_pool_test.cpp LIBS zb_mox zb_test_support)

# MultiThreadPool.
zb_add_test(mox_base_mtpool_test SOURCES base_mtpool_test.cpp LIBS zb_mox zb_test_support)
