# Runs a command and samples the memory of its process tree every 10 ms:
# prints the command's output, then "tree peak MB X" (the largest sum over
# the tree's processes of their proportional set sizes, Pss) and "largest
# private MB Y" (the largest private size, written pages, of one process).
# Pss counts a page shared copy-on-write by k processes 1/k in each, so the
# sum counts it once; a page a forked worker writes (its own buffers, or a
# parent's page it copied on writing) is its own and counted in full.
#   python3 bench/tree-memory.py CMD ARGS...
import os, subprocess, sys, time

def children(pid):
    out = []
    try:
        for t in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{t}/children") as f:
                out += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return out

def rollup(pid):
    d = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                k = line.split()
                if len(k) >= 2 and k[0].endswith(":") and k[1].isdigit():
                    d[k[0][:-1]] = int(k[1])
    except OSError:
        return None
    return d

p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
peak = priv = 0
while p.poll() is None:
    tree, i = [p.pid], 0
    while i < len(tree):
        tree += children(tree[i])
        i += 1
    rs = [r for r in map(rollup, tree) if r]
    peak = max(peak, sum(r.get("Pss", 0) for r in rs))
    priv = max([priv] + [r.get("Private_Clean", 0) + r.get("Private_Dirty", 0) for r in rs])
    time.sleep(0.01)
sys.stdout.write(p.stdout.read())
print("tree peak MB %.0f largest private MB %.0f" % (peak / 1024, priv / 1024))
