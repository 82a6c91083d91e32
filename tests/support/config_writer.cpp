/*
 * Copies a configuration text into another folder with literal find-and-replace edits, so that a
 * test can vary settings without parsing the XML. The helpers after writeConfig only build edits;
 * nothing reaches the disk until a list of them is passed to it. An edit that matches nothing
 * stops the write before the output is opened, so a base that no longer holds the expected text
 * shows up as an empty path.
 */
#include "config_writer.h"

#include <fstream>
#include <sstream>

namespace zbtest {

std::string writeConfig(const std::string& folder, const std::string& file, const std::string& basePath,
                        const std::vector<ConfigEdit>& edits) {
    std::ifstream in(basePath);
    if (!in) return std::string();
    std::stringstream text;
    text << in.rdbuf();
    std::string xml = text.str();
    for (const ConfigEdit& edit : edits) {
        size_t pos = xml.find(edit.find);
        if (edit.find.empty() || pos == std::string::npos) return std::string();
        // The search resumes behind the inserted text, so an edit whose replacement contains its
        // own find text still ends.
        for (; pos != std::string::npos; pos = xml.find(edit.find, pos + edit.replace.size())) {
            xml.replace(pos, edit.find.size(), edit.replace);
        }
    }
    const std::string path = folder + "/" + file;
    std::ofstream out(path);
    out << xml;
    return out.good() ? path : std::string();
}

ConfigEdit skinSoftenUse(bool on) {
    return {"<SkinSoftenConfig use=\"1\">", std::string("<SkinSoftenConfig use=\"") + (on ? "1" : "0") + "\">"};
}

ConfigEdit algoMode(int from, int to) {
    return {"<AlgoMode>" + std::to_string(from) + "</AlgoMode>", "<AlgoMode>" + std::to_string(to) + "</AlgoMode>"};
}

std::vector<ConfigEdit> noFrameChecks() {
    // The opening bracket in each find text keeps the RunCond edit from matching inside IQARunCond
    // or RIXRunCond.
    return {{"<IQAConfig use=\"1\"", "<IQAConfig use=\"0\""},
            {"<RIXConfig use=\"1\"", "<RIXConfig use=\"0\""},
            {"<RunCond use=\"1\">", "<RunCond use=\"0\">"},
            {"<IQARunCond use=\"1\">", "<IQARunCond use=\"0\">"},
            {"<RIXRunCond use=\"1\"/>", "<RIXRunCond use=\"0\"/>"},
            {"<DepthConfig use=\"1\"", "<DepthConfig use=\"0\""}};
}

std::vector<ConfigEdit> hdFaceNetOnly(int hdNid) {
    const std::string nid = "faceHDNetId=\"" + std::to_string(hdNid) + "\"";
    // Each edit sees the results of those before it: with hdNid 12, 11 becomes 12, and the next
    // edit replaces 12 by itself.
    std::vector<ConfigEdit> edits = {{"faceHDNetId=\"11\"", nid},
            {"faceHDNetId=\"12\"", nid},
            {"faceHDNetId=\"21\"", nid},
            {"faceHDNetId=\"22\"", nid},
            {"hairNetId=\"7\"", "hairNetId=\"-1\""},
            {"SRNetId=\"9\"", "SRNetId=\"-1\""},
            {"<SharpenWeights use=\"1\">", "<SharpenWeights use=\"0\">"}};
    const std::vector<ConfigEdit> checks = noFrameChecks();
    edits.insert(edits.end(), checks.begin(), checks.end());
    return edits;
}

}  // namespace zbtest
