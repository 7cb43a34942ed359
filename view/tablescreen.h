// The console's side of the table's long operations: the Update's
// "Working..." window with its bar and error box, and a save's failure
// message and wait for another run, drawn in the current window.
#pragma once

#include <string>

#include "table/dirtable.h"
#include "table/save.h"
#include "table/update.h"

namespace quentar {

// A small magenta window in the middle of the screen, "Working..." over a
// bar of 20 shaded cells that fills from the left as directories are
// taken; the error box over it when something fails. The pointer is
// hidden when it opens and stays hidden; the window closes when the Update
// is finished.
class UpdateWindow final : public UpdateProgress {
public:
    void Started() override;
    void Measuring(int done, int total) override;
    void Failed(const char* message) override;
    void Finished() override;

private:
    int barColumn_ = 0;
};

// In the current window: a failure as the red message with the reason on
// the lines below, for 5 s; the wait as a line below what the window shows,
// which Esc gives up; a lock that cannot be taken in the error box.
class SaveMessages final : public SaveReport {
public:
    void Failed(const std::string& reason) override;
    void Waiting() override;
    bool KeepWaiting(int ms) override;
    void Unlocked(const std::string& why) override;

private:
    bool gaveUp_ = false;
};

}  // namespace quentar
