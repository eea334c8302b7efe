#pragma once
// The module's debug log switched on into a file of the test's own while this
// lives, then back to its registry switch (which the tests leave off).

#include "common/moduledebuglog.h"
#include "support/test_files.h"

#include <string>
#include <vector>

namespace orva_test {

class ModuleDebugLogFile {
public:
    // The file is fileName in a temporary folder named after stem.
    explicit ModuleDebugLogFile(const char* stem, const std::string& fileName)
        : m_folder(stem), m_path(m_folder / fileName)
    {
        m_on = ModuleDebugLog().Open(nullptr, m_path.c_str(), nullptr);
    }
    explicit ModuleDebugLogFile(const char* stem) : ModuleDebugLogFile(stem, std::string(stem) + ".log") {}
    ~ModuleDebugLogFile()
    {
        ModuleDebugLog().Open("HKEY_LOCAL_MACHINE\\SOFTWARE\\Brinmor\\Vaultyne\\EnableDebugLogs",
                              "%ALLUSERSPROFILE%\\Kestrova\\Logs\\OrvaCom.log", nullptr);
    }
    ModuleDebugLogFile(const ModuleDebugLogFile&) = delete;
    ModuleDebugLogFile& operator=(const ModuleDebugLogFile&) = delete;

    bool on() const { return m_on; }

    // Everything written so far, line ends as written (CR LF).
    std::string Text() const { return orva::test::ReadFileBytes(m_path); }

    // Every line without its prefix (date " \t" "TID=0x........\t" "\t").
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        const std::string content = Text();
        size_t at = 0;
        while (at < content.size()) {
            size_t end = content.find("\r\n", at);
            if (end == std::string::npos)
                end = content.size();
            std::string line = content.substr(at, end - at);
            at = end + 2;
            const size_t tid = line.find("TID=0x");
            if (tid != std::string::npos && line.compare(tid + 10, 2, "\t\t") == 0)
                line = line.substr(tid + 12);
            lines.push_back(line);
        }
        return lines;
    }
    bool Has(const std::string& line) const
    {
        for (const auto& l : Lines())
            if (l == line)
                return true;
        return false;
    }
    size_t Count(const std::string& line) const
    {
        size_t n = 0;
        for (const auto& l : Lines())
            n += l == line;
        return n;
    }

private:
    orva::test::TempFolder m_folder;
    std::string m_path;
    bool m_on = false;
};

}  // namespace orva_test
