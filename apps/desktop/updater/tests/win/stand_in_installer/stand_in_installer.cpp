// A stand-in for the program's installer in the hand-off tests: it carries the version record of
// the version it "installs", and writes its own file and its arguments, one a line (UTF-8), into
// the file that VELMOR_STAND_IN_RECORD names, through a temporary file and a rename so that the
// test never reads half a record. It installs nothing.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "proxy_core/util/path_text.hpp"

// Kept in the file whatever the linker drops: the version record the updater checks.
extern "C" __attribute__((used)) const char velmor_stand_in_record[] =
    "velmor-daveziz-program-version=" VELMOR_STAND_IN_VERSION;

int main() {
    const wchar_t* record = _wgetenv(L"VELMOR_STAND_IN_RECORD");
    if (record == nullptr) return 2;
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (args == nullptr) return 3;
    wchar_t self[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    std::string text = proxy_core::util::utf8_from_wide(self) + "\n";
    for (int i = 1; i < count; ++i) text += proxy_core::util::utf8_from_wide(args[i]) + "\n";
    LocalFree(args);
    const std::wstring temp = std::wstring(record) + L".tmp";
    FILE* f = _wfopen(temp.c_str(), L"wb");
    if (f == nullptr) return 4;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return MoveFileExW(temp.c_str(), record, MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}
