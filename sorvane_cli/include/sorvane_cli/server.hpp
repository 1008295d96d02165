#pragma once
// The REST control server on 127.0.0.1:9744.
namespace sorvane_cli {

// Serves until the server fails; returns then. Exits the process with a failure status when the
// address cannot be bound.
void serve();

}  // namespace sorvane_cli
