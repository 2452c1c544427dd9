#pragma once

// Where this build put what the tests and benchmarks start or read. Each program
// defines only the ones it needs (cuebolt_built_paths in cmake/cuebolt.cmake), in a
// small generated file, so that the sources using them compile to the same bytes in
// every checkout.
namespace built {
extern const char* const program;            // the node program
extern const char* const windowProgram;      // the window program
extern const char* const fakeTool;           // the stand-in for outside programs
extern const char* const refusingFs;         // the FUSE file system that refuses read-write opens
extern const char* const dialogStateScript;  // reads a dialog's state off the screen
extern const char* const goldenDir;          // the stored JSON forms of the records
extern const char* const binaryDir;          // the build folder
extern const char* const pageSources;        // the page files' sources
extern const char* const bundleDir;          // the pages as the program serves them
extern const char* const crossExe;           // the Windows program, for the cross-platform tests
}  // namespace built
