// Which OpenGL renderer names mean drawing on the processor.
#include <gtest/gtest.h>

#include <string_view>

#include "gl_renderer.h"

namespace {

struct Case {
  std::string_view renderer;
  bool software;
};

// Letter case must not matter, as the first two rows show. The Radeon row names LLVM without being
// a software renderer, so that word alone must not decide. An empty name counts as hardware.
TEST(GlRenderer, TellsSoftwareRasterizersFromGraphicsHardware) {
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"LLVMPIPE (LLVM 11.0.1, 128 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa DRI swrast", true},
      {"Google SwiftShader", true},
      {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"virgl (Mesa 22.3)", false},
      {"", false},
  };
  // The name is printed on failure because the rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(korvelle::is_software_gl_renderer(c.renderer), c.software) << c.renderer;
}

}  // namespace
