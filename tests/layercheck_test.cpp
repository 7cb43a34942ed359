// The layer check of the build, on a small tree of its own: what the
// compiler's dependency output lists is judged by where the opened file
// really is, so an include that climbs out with "../", an absolute path into
// the tree or into another copy of it, and a link planted in a layer's
// folder all fail, naming the rule; the files of the layer itself, of the
// layers below it and of the system's headers pass; an object without
// dependency output fails rather than passes. The make-style parsing is
// checked on its own (continuations, escaped blanks, -MP's extra rules).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run.h"
#include "tools/layercheck.h"

namespace {

namespace fs = std::filesystem;
using quentar::testing::ScratchDir;
using quentar::testing::WriteAll;
namespace lc = quentar::layercheck;

// A tree with three layers (low <- mid <- high, and a sibling of mid), a
// build folder whose seen-through links point into it as the real build's
// do, a system folder, and a copy of the tree elsewhere.
class LayerCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::weakly_canonical(scratch.Path());
        for (const char* folder : {"low", "mid", "side", "high", "tools"}) {
            fs::create_directories(source() / folder);
            WriteAll(source() / folder / "a.h", "");
            WriteAll(source() / folder / "a.cpp", "");
        }
        fs::create_directories(root / "copy/high");
        WriteAll(root / "copy/high/a.h", "");
        fs::create_directories(root / "system/sys");
        WriteAll(root / "system/sys/stat.h", "");
        // A system folder linked to a place outside every folder named.
        fs::create_directories(root / "elsewhere/asm");
        WriteAll(root / "elsewhere/asm/types.h", "");
        fs::create_directory_symlink(root / "elsewhere/asm", root / "system/asm");
        // And a system header linked to a file of the same folder name there.
        fs::create_directories(root / "elsewhere/uapi/sys");
        WriteAll(root / "elsewhere/uapi/sys/errno.h", "");
        fs::create_symlink(root / "elsewhere/uapi/sys/errno.h", root / "system/sys/errno.h");
        for (const char* layer : {"low", "mid"}) {
            fs::create_directories(build() / "layers" / layer);
            fs::create_directory_symlink(source() / layer, build() / "layers" / layer / layer);
        }
        layout.source = source();
        layout.build = build();
        layout.system = {root / "system"};
        layout.order = {"low", "mid", "side", "high"};
        layout.uses = {{"low", {}}, {"mid", {"low"}}, {"side", {"low"}}, {"high", {"mid", "side"}}};
    }

    fs::path source() const { return root / "src"; }
    fs::path build() const { return root / "build"; }

    // An object of `layer` whose dependency output lists `opened` after its
    // own source; without `depfile` the output is left out.
    void Object(const std::string& layer, const std::vector<std::string>& opened, bool depfile = true) {
        std::string file = std::to_string(layout.objects.size());
        file.append(".o");
        const fs::path object = build() / file;
        layout.objects.push_back({layer, object, false});
        if (!depfile) return;
        std::string text = object.string() + ": " + (source() / layer / "a.cpp").string();
        for (const auto& name : opened) text += " \\\n " + name;
        WriteAll(object.string() + ".d", text + "\n");
    }

    ScratchDir scratch;
    fs::path root;
    lc::Layout layout;
};

TEST_F(LayerCheckTest, WhatWasOpenedIsJudgedByWhereItReallyIs) {
    struct Case {
        const char* what;
        std::string layer;
        std::string opened;
        std::string fault;  // a part of the message, or "" for none
    };
    const std::string src = source().string(), bld = build().string();
    fs::create_symlink(source() / "high/a.h", source() / "low/planted.h");
    const Case cases[] = {
        {"its own folder", "mid", src + "/mid/a.h", ""},
        {"a layer it uses, through the build's link", "mid", bld + "/layers/low/low/a.h", ""},
        {"a layer below the one it uses", "high", src + "/low/a.h", ""},
        {"a system header", "low", root.string() + "/system/sys/stat.h", ""},
        {"a system header through the system's own link", "low", root.string() + "/system/asm/types.h", ""},
        {"a system header where the system's own link leads", "low", root.string() + "/elsewhere/asm/types.h", ""},
        {"a system header where its own link leads", "low", root.string() + "/elsewhere/uapi/sys/errno.h", ""},
        {"a climb out of its folder", "low", src + "/low/../high/a.h",
         "opened high/a.h (as " + src + "/low/../high/a.h): the low layer uses no other layer"},
        {"a climb through the build's link", "mid", bld + "/layers/low/low/../high/a.h",
         "high is not among them"},
        {"an absolute path into the tree", "mid", src + "/high/a.h",
         "opened high/a.h: the mid layer uses low, and sees the headers of low alone; high is not among them"},
        {"a sibling", "mid", src + "/side/a.h", "side is not among them"},
        {"a folder that is no layer", "low", src + "/tools/a.h", "tools/ is no layer"},
        {"another copy of the tree", "mid", root.string() + "/copy/high/a.h",
         "neither in this tree's layers nor among the system's headers"},
        {"a link planted in its folder", "low", src + "/low/planted.h", "opened high/a.h"},
    };
    for (const auto& c : cases) {
        layout.objects.clear();
        Object(c.layer, {c.opened});
        const auto faults = lc::Check(layout);
        if (c.fault.empty()) {
            EXPECT_TRUE(faults.empty()) << c.what << ": " << (faults.empty() ? "" : faults.front());
        } else {
            ASSERT_EQ(faults.size(), 1u) << c.what;
            EXPECT_NE(faults.front().find(c.fault), std::string::npos) << c.what << ": " << faults.front();
            EXPECT_EQ(faults.front().rfind(c.layer + "/a.cpp opened ", 0), 0u) << c.what << ": " << faults.front();
        }
    }
}

TEST_F(LayerCheckTest, AnObjectWithoutDependencyOutputFails) {
    Object("low", {}, false);
    const auto faults = lc::Check(layout);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults.front().find("no dependency output"), std::string::npos) << faults.front();
}

TEST_F(LayerCheckTest, TheLayoutFileIsReadAsTheBuildWritesIt) {
    const fs::path file = build() / "layout.txt";
    WriteAll(file, "source " + source().string() + "\nbuild " + build().string() + "\nunits " +
                       (build() / "headers").string() + "\nsystem " + (root / "system").string() + "\n" +
                       "layer low \nlayer mid low\nlayer high mid side\n" +
                       "object mid " + (build() / "x.cpp.o").string() + "\n" +
                       "header mid " + (build() / "headers/mid/a.cpp.o").string() + "\n");
    lc::Layout read;
    std::string error;
    ASSERT_TRUE(lc::ReadLayout(file, read, error)) << error;
    EXPECT_EQ(read.order, (std::vector<std::string>{"low", "mid", "high"}));
    EXPECT_EQ(read.uses["high"], (std::vector<std::string>{"mid", "side"}));
    EXPECT_TRUE(read.uses["low"].empty());
    ASSERT_EQ(read.objects.size(), 2u);
    EXPECT_FALSE(read.objects[0].headerAlone);
    EXPECT_TRUE(read.objects[1].headerAlone);
    EXPECT_EQ(read.objects[1].file, build() / "headers/mid/a.cpp.o");

    // A header compiled alone is named as the header in a failure, its
    // unit passes as the layer's own, and a file of the compiler's listed
    // before it (clang's sanitizer lists) does not take its name.
    fs::create_directories(build() / "headers/mid");
    WriteAll(build() / "headers/mid/a.cpp.o.d",
             "headers/mid/a.cpp.o: " + (root / "system/ignorelist.txt").string() + " " +
                 (build() / "headers/mid/a.cpp").string() + " " + (source() / "high/a.h").string() + "\n");
    read.objects.erase(read.objects.begin());
    read.order.push_back("side");
    const auto faults = lc::Check(read);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults.front().rfind("mid/a.h opened high/a.h", 0), 0u) << faults.front();

    WriteAll(file, "source /s\nbuild /b\nlayers low\n");
    EXPECT_FALSE(lc::ReadLayout(file, read, error));
    EXPECT_NE(error.find(":3: unknown entry \"layers\""), std::string::npos) << error;
}

TEST(LayerCheckParse, MakeStyleDependencyOutput) {
    const struct {
        const char* text;
        std::vector<std::string> paths;
    } cases[] = {
        {"a.o: a.cpp b.h\n", {"a.cpp", "b.h"}},
        {"dir/a.cpp.o: \\\n /x/a.cpp /usr/include/stdio.h \\\n  /x/b.h\n", {"/x/a.cpp", "/usr/include/stdio.h", "/x/b.h"}},
        {"a.o: /x/with\\ blank.h /x/dollar$$.h\n", {"/x/with blank.h", "/x/dollar$.h"}},
        {"a.o: a.cpp b.h\n\nb.h:\n", {"a.cpp", "b.h"}},
        {"a.o:\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(lc::ParseDependencies(c.text), c.paths) << c.text;
}

}  // namespace
