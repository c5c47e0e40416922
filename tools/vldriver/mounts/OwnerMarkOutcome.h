#pragma once
// What the mark program (vldriver-mark) tells the driver through its pipe: how it marked, and
// the errors of both tries when it did not.
namespace VlDriver {

struct OwnerMarkOutcome {
    int marked = -1;  // 0 file system, 1 mount, -1 none
    int fileSystemError = 0;
    int mountError = 0;
};

}  // namespace VlDriver
