// The sibling-library adapters: loading, the image-quality run over all faces and the moire run
// one face crop at a time.
#include "algo/sibling_adapters.h"

#include <dlfcn.h>

#include <algorithm>
#include <string>

#include "algo/bilta_algo.h"
#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "runtime/kel_image_ops.h"
#include "zamu_bilta.h"

namespace {

const char kTondLibName[] = "libzamu_tond.so";
const char kRixLibName[] = "libzamu_rix.so";

// The order is a contract with loadLibrary, which assigns function pointers by position: index 0
// becomes create, index 5 process and index 10 getVersion. Moving a name would bind a function to
// the wrong signature without a compile error.
const char* const kTondNames[11] = {
    "zamuTondCreate", "zamuTondSetDebugLevel", "zamuTondSetParam", "zamuTondGetParam",
    "zamuTondInit",   "zamuTondProcess",       "zamuTondAbort",    "zamuTondUninit",
    "zamuTondDestroy", "zamuTondGetLastError", "zamuTondGetVersion"};
// Must keep the same order of roles as the tond table, since both go through the same positional
// assignment.
const char* const kRixNames[11] = {
    "zamuRixCreate", "zamuRixSetDebugLevel", "zamuRixSetParam", "zamuRixGetParam",
    "zamuRixInit",   "zamuRixProcess",       "zamuRixAbort",    "zamuRixUninit",
    "zamuRixDestroy", "zamuRixGetLastError", "zamuRixGetVersion"};

// Looked for by the bare name: the loader's search path, with the library's run path.
std::vector<std::string>& tondCandidates() {
    // Being a local static, the list is built on first use, so it is ready even for callers that
    // run during static initialisation.
    static std::vector<std::string> candidates{kTondLibName};
    return candidates;
}

std::vector<std::string>& rixCandidates() {
    static std::vector<std::string> candidates{kRixLibName};
    return candidates;
}

// Replaces the whole list, default name included. Null entries are skipped, and a null array or a
// count of 0 leaves no candidates, which makes the next load fail. The texts are copied, so the
// caller may free its own.
void setCandidates(std::vector<std::string>& candidates, const char* const* paths, int32_t count) {
    candidates.clear();
    for (int32_t i = 0; i < count; ++i) {
        if (paths != nullptr && paths[i] != nullptr) candidates.emplace_back(paths[i]);
    }
}

// The pointers borrow from texts and stay valid only while those strings are neither changed nor
// destroyed.
std::vector<const char*> cStrings(const std::vector<std::string>& texts) {
    std::vector<const char*> out;
    for (const std::string& t : texts) out.push_back(t.c_str());
    return out;
}

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// The library's version texts, tolerating a library that gives none.
void logVersion(const SiblingLibrary& lib, const char* what) {
    // The version query takes no instance handle, so it can run before create.
    const SiblingVersion* v = static_cast<const SiblingVersion*>(lib.getVersion());
    BLOGD("%s version is %s %s", what, v != nullptr ? orEmpty(v->name) : "", v != nullptr ? orEmpty(v->version) : "");
}

// Frees one library instance on every path once it was made.
struct InstanceGuard {
    const SiblingLibrary& lib;
    void* handle;
    // uninit must come before destroy, because destroy ends the life of the handle. The guard is
    // set up right after create, so this also runs when init or a later step fails.
    ~InstanceGuard() {
        lib.uninit(handle);
        lib.destroy(handle);
    }
};

}  // namespace

// Closing the library invalidates the function pointers taken from it, so no instance may still be
// in use at this point.
SiblingLibrary::~SiblingLibrary() {
    if (mLibHandle != nullptr) {
        dlclose(mLibHandle);
        mLibHandle = nullptr;
    }
}

// Opens the first candidate that loads and resolves all eleven names from it. The members are
// assigned only once every symbol is found, so a failed load leaves them untouched. A library that
// opens but lacks a name ends the attempt; later candidates are not tried.
int SiblingLibrary::loadLibrary(const char* fileName, const std::vector<const char*>& candidates,
                                const char* const names[11]) {
    void* lib = nullptr;
    // This text survives only when the candidate list is empty. Otherwise it is replaced by the
    // error of the last path tried, copied because a later dl call may overwrite dlerror's text.
    std::string reason = "no candidate path";
    for (const char* path : candidates) {
        // RTLD_NOW resolves undefined symbols during the open, so an unmet dependency shows up
        // here and not in the middle of a run.
        lib = dlopen(path, RTLD_NOW);
        if (lib != nullptr) break;
        const char* err = dlerror();
        reason = orEmpty(err);
    }
    if (lib == nullptr) {
        BLOGE("Failed to dlopen %s: %s", fileName, reason.c_str());
        return BILTA_ERR_STATE;
    }
    void* syms[11] = {};
    for (int i = 0; i < 11; ++i) {
        // Clears any older error, so the message logged below belongs to this dlsym call.
        dlerror();
        syms[i] = dlsym(lib, names[i]);
        if (syms[i] == nullptr) {
            BLOGE("Failed to load symbol %s from %s: %s", names[i], fileName, orEmpty(dlerror()));
            dlclose(lib);
            return BILTA_ERR_STATE;
        }
    }
    create = reinterpret_cast<CreateFn>(syms[0]);
    setDebugLevel = reinterpret_cast<SetDebugLevelFn>(syms[1]);
    setParam = reinterpret_cast<ParamFn>(syms[2]);
    getParam = reinterpret_cast<ParamFn>(syms[3]);
    init = reinterpret_cast<RecordFn>(syms[4]);
    process = reinterpret_cast<RecordFn>(syms[5]);
    abortRun = reinterpret_cast<HandleFn>(syms[6]);
    uninit = reinterpret_cast<HandleFn>(syms[7]);
    destroy = reinterpret_cast<HandleFn>(syms[8]);
    getLastError = reinterpret_cast<HandleFn>(syms[9]);
    getVersion = reinterpret_cast<VersionFn>(syms[10]);
    // Set last, since the run functions take a non-null handle to mean that all function pointers
    // are usable.
    mLibHandle = lib;
    return BILTA_OK;
}

TondHelper::TondHelper() {
    // A failure is only logged; callers learn of it through the null mLibHandle, which tondProcess
    // answers with BILTA_ERR_STATE.
    if (loadSymbol() != BILTA_OK) BLOGE("TondHelper loadSymbol failed\n");
}

TondHelper& TondHelper::getInstance() {
    // The library is loaded once, when the first caller gets here, and C++ makes concurrent first
    // calls wait for that. A failed load is not retried by later calls.
    static TondHelper helper;
    return helper;
}

int TondHelper::loadSymbol() { return loadLibrary(kTondLibName, cStrings(tondCandidates()), kTondNames); }

RIXHelper::RIXHelper() {
    if (loadSymbol() != BILTA_OK) BLOGE("RIXHelper loadSymbol failed\n");
}

RIXHelper& RIXHelper::getInstance() {
    static RIXHelper helper;
    return helper;
}

int RIXHelper::loadSymbol() { return loadLibrary(kRixLibName, cStrings(rixCandidates()), kRixNames); }

// Call this before the first TondHelper::getInstance, because the shared helper reads the list
// only while it is being constructed.
void tondSetCandidates(const char* const* paths, int32_t count) { setCandidates(tondCandidates(), paths, count); }

// The same timing rule applies to RIXHelper::getInstance.
void rixSetCandidates(const char* const* paths, int32_t count) { setCandidates(rixCandidates(), paths, count); }

// Scores all faces in one library run. The faces are written only after every check has passed, so
// any earlier return leaves their iqaScore as it was. An empty list succeeds without needing the
// library.
int tondProcess(TondHelper& adapter, const VImage* frame, int32_t deviceRotation, std::vector<FaceItem>& faces,
                AdapterRequest* create) {
    if (faces.empty()) return BILTA_OK;
    if (adapter.mLibHandle == nullptr) {
        BLOGE("mLibHandle == nullptr");
        return BILTA_ERR_STATE;
    }
    kel::ScopeTrace trace("tondProcess");

    const size_t n = std::min(faces.size(), static_cast<size_t>(kTondMaxFaces));
    // Boxes are packed flat, four integers per face, so face 2 occupies elements 8 to 11, while
    // rolls holds one value per face in the same order.
    std::vector<int32_t> boxes(4 * n);
    std::vector<int32_t> rolls(n);
    for (size_t i = 0; i < n; ++i) {
        std::copy(faces[i].faceRect, faces[i].faceRect + 4, boxes.begin() + 4 * i);
        rolls[i] = faces[i].roll;
    }

    logVersion(adapter, "tond");
    void* handle = adapter.create(create);
    if (handle == nullptr) {
        BLOGE("zamuTondCreate failed!");
        return BILTA_ERR_EXCEPTION;
    }
    // Declared after boxes and rolls, so it is destroyed first and the instance is torn down while
    // those arrays still exist.
    InstanceGuard guard{adapter, handle};

    TondInitRecord init{1, static_cast<int32_t>(frame->format), static_cast<int32_t>(frame->width),
                        static_cast<int32_t>(frame->height)};
    int ret = adapter.init(handle, &init);
    if (ret != 0) {
        BLOGE("zamuTondInit failed! ret %d", ret);
        return ret;
    }

    TondProcessRecord proc{};
    // Repeats the values given to init, so both records describe the same frame.
    proc.image.format = init.format;
    proc.image.width = init.width;
    proc.image.height = init.height;
    // The record carries pointers into the frame and the local arrays, not copies, so these must
    // stay valid while the library uses them.
    proc.image.planes[0] = frame->data[0];
    proc.image.planes[1] = frame->data[1];
    proc.image.strides[0] = frame->stride[0];
    proc.image.strides[1] = frame->stride[1];
    proc.boxes = boxes.data();
    proc.faceNum = static_cast<int32_t>(n);
    proc.rolls = rolls.data();
    proc.rotation = deviceRotation;
    ret = adapter.process(handle, &proc);
    if (ret != 0) {
        BLOGE("zamuTondProcess failed! ret %d", ret);
        return ret;
    }

    TondResult result{};
    ret = adapter.getParam(handle, kTondKeyGetResult, &result);
    if (ret != 0) {
        BLOGE("zamuTondGetParam failed! ret %d", ret);
        return ret;
    }
    // Results count against every record, not only those sent; items must be there to be read.
    if (static_cast<int64_t>(result.count) != static_cast<int64_t>(faces.size()) ||
        (result.count > 0 && result.items == nullptr)) {
        // A mismatch is logged but still reported as success, so callers cannot tell from the
        // return code that scores are missing.
        BLOGE("The number of results does not match. in %d, out %d", static_cast<int>(faces.size()), result.count);
        return BILTA_OK;
    }
    // The items are read before returning, because the guard then destroys the instance that
    // supplied them.
    for (int32_t i = 0; i < result.count; ++i) {
        faces[i].iqaScore = result.items[i].score;
        BLOGD("face[%d] iqaScore %f", faces[i].index, faces[i].iqaScore);
    }
    return BILTA_OK;
}

namespace {

// The face rectangle widened to even edges, then kept inside the frame; false when nothing is left.
bool moireCrop(const FaceItem& face, const VImage& frame, int32_t rect[4]) {
    // Clearing the lowest bit moves left and top outwards, 101 to 100 and -3 to -4, while an odd
    // right or bottom grows by one, 205 to 206. The 64-bit type keeps that addition from
    // overflowing at the largest int32 value.
    int64_t left = face.faceRect[0] & ~1;
    int64_t top = face.faceRect[1] & ~1;
    int64_t right = static_cast<int64_t>(face.faceRect[2]) + (face.faceRect[2] & 1);
    int64_t bottom = static_cast<int64_t>(face.faceRect[3]) + (face.faceRect[3] & 1);
    left = std::max<int64_t>(left, 0);
    top = std::max<int64_t>(top, 0);
    // Rounds down again after clamping, because the frame size itself may be odd: an edge of 206
    // in a frame 205 wide is cut to 205 and ends at 204.
    right = std::min<int64_t>(right, frame.width) & ~int64_t{1};
    bottom = std::min<int64_t>(bottom, frame.height) & ~int64_t{1};
    // Catches boxes that lie wholly outside the frame as well as inverted ones. rect is left
    // unwritten in that case.
    if (right <= left || bottom <= top) return false;
    rect[0] = static_cast<int32_t>(left);
    rect[1] = static_cast<int32_t>(top);
    rect[2] = static_cast<int32_t>(right);
    rect[3] = static_cast<int32_t>(bottom);
    return true;
}

// One face of the moire run: its flag, and the code of its Process when that ran.
void rixOneFace(const RIXHelper& adapter, void* handle, const VImage& frame, const char* dumpName,
                RixProcessRecord& proc, FaceItem& face, int* processRet) {
    // Cleared first, so every early return below leaves 0. A flag of 0 can therefore mean either
    // no moire or no usable result.
    face.moire = 0;
    int32_t rect[4];
    VImage view{};
    // view starts zeroed, so a rejected rectangle and a crop that comes back empty are both caught
    // by the size test below.
    if (moireCrop(face, frame, rect)) cropImageView(frame, view, rect);
    if (view.width == 0 || view.height == 0) {
        BLOGE("face[%d] crop of %s is empty in the frame %ux%u, no moire run", face.index,
              rectToString(face.faceRect).c_str(), frame.width, frame.height);
        return;
    }
    // Only the image part of the shared record is replaced for each face; the rotation set once by
    // rixProcess stays in place.
    proc.image.format = static_cast<int32_t>(view.format);
    proc.image.width = static_cast<int32_t>(view.width);
    proc.image.height = static_cast<int32_t>(view.height);
    proc.image.planes[0] = view.data[0];
    proc.image.planes[1] = view.data[1];
    proc.image.strides[0] = view.stride[0];
    proc.image.strides[1] = view.stride[1];

    // With a dump name of "a" and index 3 this gives "a_3", and a null dump name gives "_3". The
    // string must outlive the process call, as the library is handed its raw pointer.
    std::string name = std::string(orEmpty(dumpName)) + "_" + std::to_string(face.index);
    adapter.setParam(handle, kRixKeySetDumpName, const_cast<char*>(name.c_str()));

    *processRet = adapter.process(handle, &proc);
    if (*processRet != 0) {
        BLOGE("face[%d] zamuRixProcess failed! ret %d", face.index, *processRet);
        return;
    }
    RixResult result{};
    // This code is logged but not passed on; processRet carries only the outcome of process.
    const int ret = adapter.getParam(handle, kRixKeyGetOptResult, &result);
    if (ret != 0) {
        BLOGE("face[%d] zamuRixGetParam failed! ret %d", face.index, ret);
        return;
    }
    BLOGD("face[%d] kRixKeyGetOptResult count %d ", face.index, result.count);
    // At least two values are required because the flag is read from index 1.
    if (result.count < 2 || result.values == nullptr) {
        BLOGE("face[%d] rix result error count=%d", face.index, result.count);
        return;
    }
    // Any nonzero value becomes 1, so a second value of 5 also sets the flag.
    face.moire = result.values[1] != 0 ? 1 : 0;
    BLOGD("face[%d] moire %d", face.index, face.moire);
}

}  // namespace

// Runs the faces one after another through a single instance. create must not be null once there
// are faces, since its dump name is read for each of them.
int rixProcess(RIXHelper& adapter, const VImage* frame, int32_t deviceRotation, std::vector<FaceItem>& faces,
               AdapterRequest* create) {
    if (faces.empty()) return BILTA_OK;
    if (adapter.mLibHandle == nullptr) {
        BLOGE("mLibHandle == nullptr");
        return BILTA_ERR_STATE;
    }
    kel::ScopeTrace trace("rixProcess");
    RixProcessRecord proc{};
    proc.rotation = deviceRotation;
    RixInitRecord init{};
    init.magic = 1024;
    // init receives the size of the full frame, while each process call later gets the size of its
    // crop.
    init.width = static_cast<int32_t>(frame->width);
    init.height = static_cast<int32_t>(frame->height);
    init.format = static_cast<int32_t>(frame->format);

    logVersion(adapter, "rix");
    void* handle = adapter.create(create);
    if (handle == nullptr) {
        BLOGE("zamuRixCreate failed!");
        return BILTA_ERR_EXCEPTION;
    }
    InstanceGuard guard{adapter, handle};
    int32_t mode = 2;
    // The mode is passed between create and init, so it is already set when init runs.
    adapter.setParam(handle, kRixKeySetMode, &mode);
    const int initRet = adapter.init(handle, &init);
    if (initRet != 0) {
        BLOGE("zamuRixInit failed! ret %d", initRet);
        return initRet;
    }
    // Holds the code of the latest process call that ran. A face whose crop is empty leaves it
    // unchanged, and it stays 0 if no face was processed.
    int ret = 0;
    // A failing face does not end the loop, so the remaining faces still get their flags.
    for (FaceItem& face : faces) {
        rixOneFace(adapter, handle, *frame, create->dumpName, proc, face, &ret);
    }
    return ret;
}
