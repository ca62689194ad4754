#include "desktop_events/desktop_events.hpp"
#include "documents/documents.hpp"
#include "gateway/loop.hpp"
#include "main/background_workers.hpp"
#include "marking/scheduler.hpp"

namespace plomix::startup {

// Each loop takes its place here as it joins the program; a missing one leaves its slot idle.
WorkerTable production_workers() {
  WorkerTable workers;
  workers.gateway = gateway::run;
  workers.gateway_pause = gateway::pause;
  workers.events = &desktop_events::run;
  workers.tokens = &marking::run;
  workers.documents = &documents::run;
  return workers;
}

}  // namespace plomix::startup
