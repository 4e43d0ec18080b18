#pragma once
// The command line of tarnel-audio: flag values with environment fallbacks, the linger time and
// the download cache folder beside the rendezvous file. Main thread, before anything is built.

#include <string>

namespace tarnel::audio {

// The argument after the first exact match of flag among argv[1 .. argc-2] (a flag in the last
// place has no value); without a match the environment variable's value when it is set (an
// empty value stays empty), else "".
std::string arg(int argc, char** argv, const char* flag, const char* envName);

// 60000 for an empty text; else the text's leading decimal number (C atof), at least 1000;
// a text that is not a number gives 1000.
double lingerFrom(const std::string& text);

// The rendezvous path up to its last '/' or '\' ("." when it has none) + "/audio-cache".
std::string cacheFolder(const std::string& rendezvousPath);

// True when any of argv[1 .. argc-1] equals name exactly.
bool hasArgument(int argc, char** argv, const char* name);

}  // namespace tarnel::audio
