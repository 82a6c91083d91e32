// Configuration files for the tests: a bundled configuration with text edits, written into a
// folder (the loader reads the model paths relative to it).
#pragma once

#include <string>
#include <vector>

namespace zbtest {

// One edit: every occurrence of find becomes replace; an edit that finds nothing fails the write.
struct ConfigEdit {
    std::string find;
    std::string replace;
};

// Writes folder/file from the configuration at basePath with the edits applied, in order, and
// returns the written path; an empty text when the base cannot be read or an edit finds nothing.
std::string writeConfig(const std::string& folder, const std::string& file, const std::string& basePath,
                        const std::vector<ConfigEdit>& edits);

// Frequent edits.
ConfigEdit skinSoftenUse(bool on);
ConfigEdit algoMode(int from, int to);
// No quality, moire or depth checks: their configurations and run conditions off.
std::vector<ConfigEdit> noFrameChecks();
// The bundled HD configuration with every face on the HD net hdNid and nothing else of the face
// path: no hair or SR nets, no quality, moire or depth conditions, no sharpening.
std::vector<ConfigEdit> hdFaceNetOnly(int hdNid);

}  // namespace zbtest
