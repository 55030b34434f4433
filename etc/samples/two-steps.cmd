# A two-step job: the second step runs only once the first has completed
# with exit code 0, and reads what the first wrote. Both steps run this
# file as their script; each does its own part by its step name.
# @ job_name = pipeline
# @ notification = never
# @ step_name = produce
# @ output = produce.out
# @ error = produce.err
# @ queue
# @ step_name = consume
# @ dependency = (produce == 0)
# @ output = consume.out
# @ error = consume.err
# @ queue
case "$CORV_STEP_NAME" in
produce)
    seq 1 10 > numbers.txt
    echo "produced $(wc -l < numbers.txt) numbers"
    ;;
consume)
    sum=0
    while read -r n; do sum=$((sum + n)); done < numbers.txt
    echo "sum of the numbers: $sum"
    ;;
esac
