#pragma once

// Where this build put what the tests and benchmarks start or read. Each program
// defines only the ones it needs (cuebolt_built_paths in cmake/cuebolt.cmake), in a
// small generated file, so that the sources using them compile to the same bytes in
// every checkout.
namespace built {
extern const char* const kProgram;            // the node program
extern const char* const kWindowProgram;      // the window program
extern const char* const kFakeTool;           // the stand-in for outside programs
extern const char* const kRefusingFs;         // the FUSE file system that refuses read-write opens
extern const char* const kDialogStateScript;  // reads a dialog's state off the screen
extern const char* const kGoldenDir;          // the stored JSON forms of the records
extern const char* const kBinaryDir;          // the build folder
extern const char* const kPageSources;        // the page files' sources
extern const char* const kBundleDir;          // the pages as the program serves them
extern const char* const kCrossExe;           // the Windows program, for the cross-platform tests
}  // namespace built
