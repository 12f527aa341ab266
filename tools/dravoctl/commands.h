// The commands of dravoctl; each runs with its parsed invocation and returns the exit code.
#pragma once

class Invocation;

int cmd_format(Invocation& inv);
int cmd_expand(Invocation& inv);
int cmd_cancel(Invocation& inv);
int cmd_check(Invocation& inv);
int cmd_fix(Invocation& inv);
int cmd_cancel_fix(Invocation& inv);
int cmd_convert(Invocation& inv);
int cmd_space(Invocation& inv);
int cmd_info(Invocation& inv);
int cmd_record(Invocation& inv);
int cmd_synth(Invocation& inv);
int cmd_list(Invocation& inv);
int cmd_play(Invocation& inv);
int cmd_smart(Invocation& inv);
int cmd_lock(Invocation& inv);
int cmd_unlock(Invocation& inv);
int cmd_locks(Invocation& inv);
int cmd_delete(Invocation& inv);
int cmd_pic(Invocation& inv);
int cmd_timeline(Invocation& inv);
int cmd_demo(Invocation& inv);
