/* Checks the installed library from outside: the package version equals the library's, and one
 * handle is created on the given configuration and destroyed ("-": the versions only, for a build
 * whose emulator has no OpenCL device). Usage: consumer <configuration>|-. */
#include <stdio.h>
#include <string.h>

#include "torv.h"
#include "zamu_bilta.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer <configuration>\n");
        return 2;
    }
    const BiltaVersion* v = zamuBiltaGetVersion();
    char text[32];
    snprintf(text, sizeof(text), "%d.%d.%d", v->major, v->minor, v->patch);
    printf("package %s, library %s (%s), %s\n", ZB_PACKAGE_VERSION, text, v->versionText, TORV_GetVersion()->pVersion);
    if (strcmp(text, ZB_PACKAGE_VERSION) != 0) {
        fprintf(stderr, "package version %s differs from the library's %s\n", ZB_PACKAGE_VERSION, text);
        return 1;
    }
    if (strcmp(argv[1], "-") == 0) return 0;
    BiltaCreateParam p;
    memset(&p, 0, sizeof(p));
    p.confPath = argv[1];
    p.logLevel = 2;
    void* h = zamuBiltaCreate(&p);
    if (h == NULL) {
        fprintf(stderr, "zamuBiltaCreate failed on %s\n", argv[1]);
        return 1;
    }
    const int32_t ret = zamuBiltaDestroy(h);
    printf("create and destroy: %d\n", ret);
    return ret == 0 ? 0 : 1;
}
