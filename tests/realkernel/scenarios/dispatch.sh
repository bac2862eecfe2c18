# The image's /scenario: one image serves every scenario, and the kernel
# command line word "brumo_scenario=NAME" picks /realkernel/scenarios/NAME.sh.
name=$(param brumo_scenario)
check "scenario '$name' is in the image" [ -f "/realkernel/scenarios/$name.sh" ] && . "/realkernel/scenarios/$name.sh"
