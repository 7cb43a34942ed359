// The layer check's rules: every file the compiler opened for an object of
// a layer (its dependency output, a make-style .d file) must be a file of
// that layer's folder, of a layer below it that it uses, or one of the
// system's headers. What an include says does not matter, only what was
// opened: a path that climbs out with "../", an absolute path, or a link
// planted in a folder all end in the file that was read, and that file's
// real place is what is judged. Header-only so that the build's checker and
// the tests share it.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quentar::layercheck {

namespace fs = std::filesystem;

// What the build tells the checker: the tree, the compiler's own header
// folders, each layer's direct uses and the objects made for each layer.
struct Layout {
    fs::path source;                                   // the source tree
    fs::path build;                                    // where the compiler ran
    fs::path units;  // the one-line units of headers alone, a folder per layer
    std::vector<fs::path> system;                      // header folders outside the tree
    std::vector<std::string> order;                    // the layers, lowest first
    std::map<std::string, std::vector<std::string>> uses;
    struct Object {
        std::string layer;
        fs::path file;
        bool headerAlone = false;  // made from one of the layer's headers alone
    };
    std::vector<Object> objects;
};

// The configuration file the build writes, one entry a line:
//   source DIR | build DIR | units DIR | system DIR | layer NAME USED... |
//   object LAYER FILE | header LAYER FILE (the object of a header alone)
// Returns false with the line in error for anything else.
inline bool ReadLayout(const fs::path& file, Layout& layout, std::string& error) {
    std::ifstream in(file);
    if (!in) {
        error = "cannot read " + file.string();
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream words(line);
        std::string kind;
        if (!(words >> kind)) continue;
        std::string rest;
        std::getline(words >> std::ws, rest);
        if (kind == "source") {
            layout.source = rest;
        } else if (kind == "build") {
            layout.build = rest;
        } else if (kind == "units") {
            layout.units = rest;
        } else if (kind == "system") {
            layout.system.emplace_back(rest);
        } else if (kind == "layer") {
            std::istringstream names(rest);
            std::string name, used;
            names >> name;
            layout.order.push_back(name);
            auto& list = layout.uses[name];
            while (names >> used) list.push_back(used);
        } else if (kind == "object" || kind == "header") {
            std::istringstream entry(rest);
            std::string layer;
            entry >> layer;
            std::string object;
            std::getline(entry >> std::ws, object);
            layout.objects.push_back({layer, object, kind == "header"});
        } else {
            error = file.string() + ":" + std::to_string(number) + ": unknown entry \"" + kind + "\"";
            return false;
        }
    }
    if (layout.source.empty() || layout.build.empty()) {
        error = file.string() + ": names no source or build folder";
        return false;
    }
    return true;
}

// The prerequisites of a make-style dependency file: the text after the
// first unescaped colon, split at blanks, with "\ " kept as a blank, "$$" as
// "$" and backslash-newline as a blank.
inline std::vector<std::string> ParseDependencies(const std::string& text) {
    std::vector<std::string> paths;
    size_t i = 0;
    // The target: up to a colon that is not part of it ("c:" is not a
    // concern here, every path is a POSIX one).
    while (i < text.size() && text[i] != ':') i += text[i] == '\\' && i + 1 < text.size() ? 2 : 1;
    if (i < text.size()) ++i;
    std::string current;
    auto finish = [&] {
        if (!current.empty()) paths.push_back(current);
        current.clear();
    };
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r')) {
            finish();
            ++i;
        } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '#')) {
            current += text[++i];
        } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '$') {
            current += '$';
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            finish();
        } else if (c == ':') {
            // The target of a further rule (-MP writes one for each
            // header): the first rule's list has ended.
            current.clear();
            break;
        } else {
            current += c;
        }
    }
    finish();
    return paths;
}

// The layers a layer may see: its own and, through its uses, every layer
// below it that it reaches.
inline std::set<std::string> Seen(const Layout& layout, const std::string& layer) {
    std::set<std::string> seen;
    std::vector<std::string> pending{layer};
    while (!pending.empty()) {
        const std::string next = pending.back();
        pending.pop_back();
        if (!seen.insert(next).second) continue;
        if (auto it = layout.uses.find(next); it != layout.uses.end())
            for (const auto& used : it->second) pending.push_back(used);
    }
    return seen;
}

inline bool Within(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

inline fs::path RealPlace(const fs::path& path, const fs::path& base) {
    std::error_code ignored;
    const fs::path full = path.is_absolute() ? path : base / path;
    fs::path real = fs::weakly_canonical(full, ignored);
    return real.empty() ? full.lexically_normal() : real;
}

inline std::string Listed(const std::set<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// The rule a layer keeps, in words, for a failure message.
inline std::string Rule(const Layout& layout, const std::string& layer) {
    std::string rule = "the " + layer + " layer";
    auto it = layout.uses.find(layer);
    if (it == layout.uses.end() || it->second.empty()) return rule + " uses no other layer";
    std::set<std::string> below = Seen(layout, layer);
    below.erase(layer);
    rule += " uses ";
    for (size_t i = 0; i < it->second.size(); ++i) rule += (i == 0 ? "" : " and ") + it->second[i];
    return rule + ", and sees the headers of " + Listed(below) + " alone";
}

// Every broken rule, one message each; empty when the layers are kept.
inline std::vector<std::string> Check(const Layout& layout) {
    std::vector<std::string> faults;
    const fs::path source = RealPlace(layout.source, layout.build);
    std::vector<fs::path> system;
    for (const auto& folder : layout.system) system.push_back(RealPlace(folder, layout.build));
    const std::set<std::string> layers(layout.order.begin(), layout.order.end());
    std::set<std::string> reported;  // one message per layer and file

    for (const auto& [layer, object, headerAlone] : layout.objects) {
        if (!layers.count(layer)) {
            faults.push_back(object.string() + ": made for \"" + layer + "\", which is not a layer");
            continue;
        }
        const fs::path depfile = object.string() + ".d";
        std::ifstream in(depfile.is_absolute() ? depfile : layout.build / depfile);
        if (!in) {
            // Without the compiler's list nothing can be judged: a build
            // that makes none must not pass as one that kept the layers.
            faults.push_back(depfile.string() + ": no dependency output from the compiler for this object");
            continue;
        }
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::vector<std::string> opened = ParseDependencies(text);
        if (opened.empty()) {
            faults.push_back(depfile.string() + ": the dependency output lists no file");
            continue;
        }
        const std::set<std::string> seen = Seen(layout, layer);
        // The file compiled, named in messages: the first source among the
        // files (a compiler may list files of its own before it). A layer's
        // sources lie in its folder; the unit of a header alone lies in the
        // layer's folder of units, which is the build's own.
        fs::path compiled = RealPlace(opened.front(), layout.build);
        for (const auto& name : opened) {
            const std::string extension = fs::path(name).extension().string();
            if (extension == ".cpp" || extension == ".cc" || extension == ".c") {
                compiled = RealPlace(name, layout.build);
                break;
            }
        }
        std::string from = Within(compiled, source) ? compiled.lexically_relative(source).string()
                                                    : compiled.string();
        if (headerAlone) from = layer + "/" + compiled.stem().string() + ".h";
        const fs::path ownUnits = layout.units.empty() ? fs::path() : RealPlace(layout.units / layer, layout.build);
        for (const auto& name : opened) {
            const fs::path real = RealPlace(name, layout.build);
            std::string fault;
            if (!ownUnits.empty() && real.parent_path() == ownUnits) continue;
            if (Within(real, source)) {
                const fs::path inside = real.lexically_relative(source);
                const std::string folder = inside.begin()->string();
                if (seen.count(folder)) continue;
                fault = from + " opened " + inside.string();
                if (name != real.string()) fault += " (as " + name + ")";
                if (layers.count(folder))
                    fault += ": " + Rule(layout, layer) + "; " + folder + " is not among them";
                else
                    fault += ": " + folder + "/ is no layer, and " + Rule(layout, layer);
            } else {
                // A system header as the compiler named it or where it really
                // lies.
                const fs::path named = (fs::path(name).is_absolute() ? fs::path(name) : layout.build / name).lexically_normal();
                bool ofSystem = false;
                for (const auto& folder : system) ofSystem = ofSystem || Within(real, folder);
                for (const auto& folder : layout.system) ofSystem = ofSystem || Within(named, folder.lexically_normal());
                // A compiler may name a header by the place where a system
                // header's link leads (Debian 13 links asm/*.h into
                // /usr/lib/linux): it is a system header when a system
                // folder's file of the same trailing path leads there.
                if (!ofSystem) {
                    std::vector<fs::path> parts(real.begin(), real.end());
                    for (size_t first = parts.size(); first-- > 1 && !ofSystem;) {
                        fs::path tail;
                        for (size_t i = first; i < parts.size(); ++i) tail /= parts[i];
                        for (const auto& folder : layout.system) {
                            std::error_code failed;
                            const fs::path candidate = folder / tail;
                            if (fs::exists(candidate, failed) && RealPlace(candidate, layout.build) == real) {
                                ofSystem = true;
                                break;
                            }
                        }
                    }
                }
                if (ofSystem) continue;
                fault = from + " opened " + real.string() +
                        ", which is neither in this tree's layers nor among the system's headers: " +
                        Rule(layout, layer);
            }
            if (reported.insert(layer + "\n" + real.string() + "\n" + from).second) faults.push_back(fault);
        }
    }
    return faults;
}

}  // namespace quentar::layercheck
