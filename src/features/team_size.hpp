// The size of the OpenMP team that the calling thread can start right now.
//
// The OpenMP runtime ends the whole process when it cannot create the threads of a team
// (a memory limit, a thread limit). So before a region that may need new threads, the
// same number of threads is started and joined here, with the stack size the runtime
// will give its own, and the team is cut to what could be started: the work then runs on
// fewer threads instead of taking the process down.
#pragma once

namespace morva::features {

// The runtime's default team size, reduced to 1 + the number of extra threads that could
// be created at once. Once a full team was confirmed on this thread the answer is given
// without probing: the runtime keeps a thread's team threads alive between regions.
int startable_team_size();

}  // namespace morva::features
