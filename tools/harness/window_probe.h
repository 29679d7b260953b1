#pragma once
// The harness's probe of the window, for the window's tests and benchmark: commands come in on
// standard input and reports go out on standard output, one JSON object a line.
//
// In:  {"id":1,"do":"api","method":"POST","path":"library/choose","body":"{}"}   the page calls
//        the API (the token added) through the web view; answer {"id":1,"value":{"status":..,"body":".."}}
//      {"id":2,"do":"eval","script":"return document.title"}   runs in the page as an async
//        function; answer {"id":2,"value":<what it returned>}
//      {"id":3,"do":"resize","width":500,"height":400}   asks the window for that size; answer
//        {"id":3,"value":{"width":..,"height":..}} once its size has changed
//      a failed command answers {"id":N,"error":".."}
// Out, unasked: {"event":"state","token":..,"body":{..}}   the page's first state poll answered,
//        with the token it sent and the state it got
//      {"event":"shutdown","sync":"<phase>"}   the application shuts down; the phase of the sync
//        job once a running one has stopped
#include "startup.h"

namespace harness {

startup::WindowWatch WindowProbe();

}  // namespace harness
