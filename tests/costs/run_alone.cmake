# Tests that run with the machine to themselves (ctest's RUN_SERIAL), each with the reason.
#
# Eight uploads at once on one dropbear connection: under a heavy load dropbear itself fails an
# assertion ("Failed assertion (common-channel.c:705): `!channel->sent_close'") and drops the
# connection, or closes five fresh channels in a row before answering; the cause is not found yet.
# Alone on the machine the case passes; beside a full parallel run of the suite and twice as many
# busy workers as cores it failed 3 tries of 12.
set_tests_properties([=[DropbearChannels.EightUploadsAtOnceAllComplete]=] PROPERTIES RUN_SERIAL TRUE)
