#pragma once
// What the OpenGL driver's renderer name says about the machine's graphics.
#include <string_view>

namespace korvelle {

// True when `renderer` (GL_RENDERER) names a rasterizer that draws on the processor
// (Mesa's llvmpipe, softpipe and swrast, SwiftShader): a computer with no graphics
// hardware in use, such as a virtual machine, a remote desktop or Xvfb.
bool is_software_gl_renderer(std::string_view renderer);

}  // namespace korvelle
