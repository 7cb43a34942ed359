// A report stream that collects what the report writes, posing as the
// printer or as a file. Header-only and free of the test framework, so that
// the fuzzers, which link the program's library alone, use it as well.
#pragma once

#include <cstddef>
#include <string>

#include "view/report.h"

namespace quentar::testing {

class MemoryStream : public ReportStream {
public:
    explicit MemoryStream(bool printer) : printer_(printer) {}
    bool IsPrinter() const override { return printer_; }
    void Write(const char* data, size_t length) override { text.append(data, length); }
    std::string text;

private:
    bool printer_;
};

}  // namespace quentar::testing
