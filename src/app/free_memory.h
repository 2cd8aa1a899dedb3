#pragma once
// Gives memory that the allocator holds but no longer uses back to the system, after
// a large release (the page's renderer and everything the shell kept for it).
namespace zun::app {

void return_free_memory();

}  // namespace zun::app
