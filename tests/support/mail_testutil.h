// The mails the capture program (tests/tools/capture-mail) kept in a
// directory, each as its text: "ARGS:", the arguments one a line, "--",
// then the message.
#pragma once

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testutil {

inline std::vector<std::string> captured_mails(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("mail.", 0) != 0 || n.find(".tmp") != std::string::npos) continue;
        std::ifstream in(dir + "/" + n);
        std::stringstream ss;
        ss << in.rdbuf();
        out.push_back(ss.str());
    }
    closedir(d);
    return out;
}

}  // namespace testutil
