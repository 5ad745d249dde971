// Module body of morva.tarnel.
#include "frame/py/module_setup.hpp"
#include "tarnel/py_estimate.hpp"
#include "tarnel/py_progress.hpp"
#include "tarnel/py_seeded_grower.hpp"
#include "tarnel/py_segment.hpp"

// Sets the docstring, then passes the same module object to each binder in turn; a further binding
// needs its own call here.
MORVA_MODULE(tarnel, m) {
    m.doc() = "Planar tarnel module";
    morva::tarnel::bind_tarnel_progress(m);
    morva::tarnel::bind_seeded_grower(m);
    morva::tarnel::bind_estimate_parameters(m);
    morva::tarnel::bind_segment_planar_regions(m);
}
