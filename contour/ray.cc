/*
 * Compiles the panel integration for RayIntegrand once, forwarding every argument unchanged to the
 * generic ray_panels.
 */
#include "contour/ray.h"

namespace sv680 {

bool ray_integral(const RayIntegrand& f, double cap, double efold_len, double rtol, int depth,
                  const double* gx, const double* gw, int ng, cplx* out) {
    return ray_panels(f, cap, efold_len, rtol, depth, gx, gw, ng, out);
}

}  // namespace sv680
