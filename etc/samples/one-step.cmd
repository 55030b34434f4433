# A one-step job: says where and as whom it runs and works for a few
# seconds; its output goes to hello.out in the directory it was submitted
# from.
# @ job_name = hello
# @ output = hello.out
# @ error = hello.err
# @ notification = never
# @ queue
echo "hello from $(hostname) as $(id -un), step $CORV_STEP_ID"
for i in 1 2 3; do echo "working ($i)"; sleep 1; done
echo "done"
