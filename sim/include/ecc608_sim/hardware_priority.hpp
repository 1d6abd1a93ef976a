#pragma once

namespace ecc608_sim {

// A simulated chip stands for hardware, which a busy host never delays. A thread that answers for
// it calls this first: it asks for a real-time policy at the lowest priority (allowed to root or
// with CAP_SYS_NICE; elsewhere the thread stays as it was), so that no load on the machine holds
// a reply past the host's time limit for the command. Such a thread blocks between events, so it
// takes no more processor time than before; processes and threads started from it get the
// normal policy back. Returns whether the policy was granted.
bool answer_like_hardware();

// Gives the calling thread the normal policy back, once it no longer answers for the chip. A
// thread that goes on at real-time priority after serving may spin where it expects others to
// run: the leak check of a sanitizer build waits for a helper thread by yielding, which at this
// priority lets no ordinary thread onto the processor, until the kernel's real-time limit stops
// the whole machine's ordinary threads for most of a second.
void answer_like_a_program();

}  // namespace ecc608_sim
