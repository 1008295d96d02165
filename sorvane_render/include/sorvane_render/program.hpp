#pragma once
// The sorvane_render program: renders an album along a walk into an audio file.
namespace sorvane_render {

// The exit status: 0, 1 for a render that failed, 2 for bad input or usage.
int run_render(int argc, char** argv);

}  // namespace sorvane_render
