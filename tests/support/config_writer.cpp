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

}  // namespace zbtest
