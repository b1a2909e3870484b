#pragma once
// Start-up actions a GUI test asks for through KESTREL_TEST_HOOKS (a JSON file), for screens whose normal way in
// is not there yet: {"downloads": [job, ...]} posts each job as "Add_Download" and then "See_Download". They run
// once the welcome screen is left. Nothing happens without the variable.
void installTestHooks();
