/* Shared-library fixture for the export check: the interface names, and with ZB_FIXTURE_STRAY two
   names the check must refuse. */
#define FIXTURE_EXPORT __attribute__((visibility("default")))

FIXTURE_EXPORT int zamuBiltaFixture(void) { return 1; }
FIXTURE_EXPORT int zamuQIVToolProcess(void) { return 2; }
FIXTURE_EXPORT int TORV_Fixture(void) { return 3; }
FIXTURE_EXPORT int TORVLAB_Fixture(void) { return 4; }
FIXTURE_EXPORT int zamuBiltaFixtureTable[4] = {1, 2, 3, 4};
int fixtureHidden(void) { return 5; }

#ifdef ZB_FIXTURE_STRAY
FIXTURE_EXPORT int zb_fixture_stray(void) { return fixtureHidden(); }
FIXTURE_EXPORT int zamuQIVToolProcessV2(void) { return 6; }
#endif
