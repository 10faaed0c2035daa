"""The shipped IAM policies under the emulator's IAM enforcement: a full cycle
run with exactly these policies succeeds, and every action the emulator can
enforce is necessary (without it, the step that needs it fails, naming the
action)."""

import json
import subprocess
import sys
from types import SimpleNamespace

import boto3
import pytest
import requests
from conftest import REGION, ROOT, cli_env, run_cli, tool

from brimvale_testlibs.bin import rollprobe
from emulators.controller import ControllerEmulator
from emulators.topology import controller_entries, nat_vpc, spoke_vpc

pytestmark = pytest.mark.slow

ACCOUNT = "123456789012"
BUCKET = "policy-results"
POLICIES = ROOT / "policies"
OPERATOR_FILES = {
    "operator": "operator.json",
    "discovery": "discovery-role.json",
    "deployer": ["deployment.json", "deployment-default-role.json", "deployment-named-role.json"],
    "workflow": "workflow-account-role.json",
    "collector": "results-reader.json",
    "instance": "test-instance.json",
}
# What the emulator cannot check, and why.
NOT_ENFORCEABLE = {
    "iam:PassRole": "checked by EC2 when RunInstances names an instance profile; the emulator checks only the "
    "request's own action",
    "iam:TagPolicy": "implied by CreatePolicy with tags; not checked by the emulator",
    "iam:TagInstanceProfile": "implied by CreateInstanceProfile with tags; not checked by the emulator",
    "kms:Decrypt": "the emulator's SSM decrypts without asking KMS",
    "s3:ListBucket": "only turns a missing object's 403 into 404; the cycle reads no missing object",
}


def policy(path):
    """A shipped policy with its placeholders filled in. The emulator passes
    "*" as the resource of EC2, IAM, SSM and KMS requests (not the resource's
    ARN), so statements of those services are widened to "*" here; S3 and STS
    resources are enforced as shipped."""
    text = (POLICIES / path).read_text()
    for token, value in (
        ("WORKFLOW_ACCOUNT_ID", ACCOUNT),
        ("ACCOUNT_ID", ACCOUNT),
        ("RESULTS_BUCKET", BUCKET),
        ("KMS_KEY_ID", "*"),
        ("TEST_INSTANCE_ROLE", "tester"),
    ):
        text = text.replace(token, value)
    doc = json.loads(text)
    for st in doc["Statement"]:
        if all(a.split(":")[0] in ("ec2", "iam", "ssm", "kms") for a in st["Action"]):
            st["Resource"] = "*"
    return doc


def identity_policies(drop=None):
    """{identity: [policy documents]}, without the action `drop`."""
    out = {}
    for who, files in OPERATOR_FILES.items():
        docs = [policy(f) for f in ([files] if isinstance(files, str) else files)]
        for doc in docs:
            for st in doc["Statement"]:
                st["Action"] = [a for a in st["Action"] if a != drop]
            doc["Statement"] = [st for st in doc["Statement"] if st["Action"]]
        out[who] = [d for d in docs if d["Statement"]]
    return out


def all_actions():
    return sorted(
        {a for docs in identity_policies().values() for d in docs for st in d["Statement"] for a in st["Action"]}
    )


class Account:
    """A dedicated emulator (its IAM enforcement is process-wide) and the
    identities of the cycle."""

    def __init__(self):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "emulators.moto_server", "0"], cwd=ROOT, stdout=subprocess.PIPE, text=True
        )
        self.url = f"http://127.0.0.1:{int(self.proc.stdout.readline().split()[1])}"
        self.controller = ControllerEmulator().start()

    def client(self, service, keys):
        return boto3.client(
            service,
            region_name=REGION,
            endpoint_url=self.url,
            aws_access_key_id=keys[0],
            aws_secret_access_key=keys[1],
            aws_session_token=None,
        )

    def prepare(self, policies, work):
        requests.post(self.url + "/moto-api/reset-auth", data=b"inf")
        requests.post(self.url + "/moto-api/reset")
        setup = lambda svc: boto3.client(svc, region_name=REGION, endpoint_url=self.url)  # noqa: E731
        iam, ec2, s3, ssm = setup("iam"), setup("ec2"), setup("s3"), setup("ssm")
        self.keys = {}
        for who in ("admin", "operator", "collector", "instance"):
            iam.create_user(UserName=who)
            k = iam.create_access_key(UserName=who)["AccessKey"]
            self.keys[who] = (k["AccessKeyId"], k["SecretAccessKey"])
            docs = (
                [{"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}]
                if who == "admin"
                else policies[who]
            )
            for i, doc in enumerate(docs):
                iam.put_user_policy(UserName=who, PolicyName=f"p{i}", PolicyDocument=json.dumps(doc))
        trust = json.dumps(
            {
                "Version": "2012-10-17",
                "Statement": [
                    {
                        "Effect": "Allow",
                        "Action": "sts:AssumeRole",
                        "Principal": {"AWS": f"arn:aws:iam::{ACCOUNT}:user/operator"},
                    }
                ],
            }
        )
        for who in ("discovery", "deployer", "workflow"):
            iam.create_role(RoleName=f"brimvale-{who}", AssumeRolePolicyDocument=trust)
            for i, doc in enumerate(policies[who]):
                iam.put_role_policy(RoleName=f"brimvale-{who}", PolicyName=f"p{i}", PolicyDocument=json.dumps(doc))
        iam.create_role(RoleName="tester", AssumeRolePolicyDocument="{}")
        iam.create_instance_profile(InstanceProfileName="tester-profile")
        iam.add_role_to_instance_profile(InstanceProfileName="tester-profile", RoleName="tester")
        s3.create_bucket(Bucket=BUCKET)
        ec2.create_key_pair(KeyName="wf-key")
        ssm.put_parameter(
            Name="/brimvale/workflow/secrets/wf-key", Value="-----BEGIN RSA PRIVATE KEY-----\nx\n", Type="SecureString"
        )
        self.nat = nat_vpc(ec2, second_octet=70, zones=["us-east-1a"], private_nat=False)
        self.spoke = spoke_vpc(ec2, name="spoke-p", second_octet=170, ha=False)
        self.controller.gateways = controller_entries(self.spoke)
        self.controller.refuse_unknown = False
        self.work = work
        requests.post(self.url + "/moto-api/reset-auth", data=b"0")  # from here on, every request is checked

    def stop(self):
        requests.post(self.url + "/moto-api/reset-auth", data=b"inf")
        self.controller.stop()
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()

    # -- the cycle: (name, function returning (ok, output))
    def _cli(self, argv):
        env = cli_env(
            self.url,
            "http://127.0.0.1:9/",
            AWS_ACCESS_KEY_ID=self.keys["operator"][0],
            AWS_SECRET_ACCESS_KEY=self.keys["operator"][1],
            EMULATOR_THROTTLE_GIVE_UP="5",
        )
        env.pop("AWS_SESSION_TOKEN", None)
        env["EMULATOR_PUBLIC_IP_URL"] = self.echo_url
        r = run_cli(argv, self.work, env)
        refused = any(t in r.stderr for t in ("AccessDenied", "Access Denied", "not authorized", "Forbidden"))
        return r.returncode == 0 and not refused, r.stderr

    def steps(self):
        role = lambda who: f"arn:aws:iam::{ACCOUNT}:role/brimvale-{who}"  # noqa: E731
        scan = [tool("cellscan"), "--assume_role", role("discovery"), "--region", REGION]
        deploy = [tool("rollprobe"), "--assume_role", role("deployer"), "--region", REGION]
        nat = ["--test_config", "nat/subnet.config", "--backup_folder", "nat", "--eip", "--ec2_role", "default"]
        spoke = ["--test_config", "spoke/subnet.config", "--backup_folder", "spoke", "--ec2_role", "tester"]
        yield (
            "discover NAT",
            lambda: self._cli([*scan, "--vpc", self.nat.vpc, "--backup_folder", "nat", "--s3_bucket", BUCKET, "natgw"]),
        )
        yield (
            "discover spoke",
            lambda: self._cli(
                [
                    *scan,
                    "--vpc",
                    self.spoke.vpc,
                    "--backup_folder",
                    "spoke",
                    "spoke",
                    "--controller_ip",
                    self.controller.address,
                    "--controller_user",
                    "admin",
                    "--controller_password",
                    "secret",
                    "--spoke_gw_name",
                    "spoke-p",
                ]
            ),
        )
        for n in ("first", "second"):
            yield (
                f"deploy NAT ({n})",
                lambda: self._cli(
                    [
                        *deploy,
                        *nat,
                        "--output_test_config",
                        "nat/out.json",
                        "--tag_resource",
                        "team,net",
                        "--s3_bucket",
                        BUCKET,
                    ]
                ),
            )
        yield "instance uploads", self._instance_uploads
        yield "results", self._results
        yield "revert NAT", lambda: self._cli([*deploy, *nat, "--revert"])
        yield (
            "deploy spoke (workflow key)",
            lambda: self._cli(
                [
                    *deploy,
                    *spoke,
                    "--output_test_config",
                    "spoke/out.json",
                    "--s3_bucket",
                    BUCKET,
                    "--key_name",
                    "wf-key",
                    "--workflow_account_role",
                    f"brimvale-workflow,{ACCOUNT},{REGION}",
                ]
            ),
        )
        yield "revert spoke", lambda: self._cli([*deploy, *spoke, "--revert"])

    def _tags(self):
        return [rollprobe.deduceTag(SimpleNamespace(), r) for r in json.loads((self.work / "nat/out.json").read_text())]

    def _tool_instance_keys(self):
        """Keys of an identity holding exactly the policy the tool made for its instances."""
        iam = self.client("iam", self.keys["admin"])
        if "tool-instance" not in self.keys:
            iam.create_user(UserName="tool-instance")
            k = iam.create_access_key(UserName="tool-instance")["AccessKey"]
            self.keys["tool-instance"] = (k["AccessKeyId"], k["SecretAccessKey"])
        arn = f"arn:aws:iam::{ACCOUNT}:policy/brimvale-test-ec2-policy"
        iam.attach_user_policy(UserName="tool-instance", PolicyArn=arn)
        return self.keys["tool-instance"]

    def _instance_uploads(self):
        s3 = self.client("s3", self.keys["instance"])
        made = self.client("s3", self._tool_instance_keys())
        try:
            for tag in self._tags():
                s3.put_object(Bucket=BUCKET, Key=f"result-{tag}.txt", Body=b"PASS\n")
                s3.put_object(Bucket=BUCKET, Key=f"log-{tag}.txt", Body=b"log\n")
                # The tool's own instance policy allows the same uploads ...
                made.put_object(Bucket=BUCKET, Key=f"result-{tag}.txt", Body=b"PASS\n")
                made.put_object(Bucket=BUCKET, Key=f"log-{tag}.txt", Body=b"log\n")
        except Exception as e:  # noqa: BLE001 - the refusal is the outcome
            return False, str(e)
        # ... and nothing else: not the fleet's private key backed up beside them.
        backups = [o["Key"] for o in self.client("s3", self.keys["admin"]).list_objects_v2(Bucket=BUCKET)["Contents"]]
        keys = [k for k in backups if k.endswith(".pem")]
        if not keys:
            return False, f"no key backup in the bucket: {backups}"
        for denied in (
            lambda: made.get_object(Bucket=BUCKET, Key=keys[0]),
            lambda: made.put_object(Bucket=BUCKET, Key=keys[0], Body=b"x"),
        ):
            try:
                denied()
            except Exception as e:  # noqa: BLE001
                if "AccessDenied" not in str(e) and "Forbidden" not in str(e):
                    return False, f"unexpected refusal: {e}"
            else:
                return False, f"the test instances' policy reaches {keys[0]}"
        return True, ""

    def _results(self):
        import logging

        s3 = self.client("s3", self.keys["collector"])
        lines = []
        handler = logging.Handler()
        handler.emit = lambda record: lines.append(record.getMessage())
        logging.getLogger("brimvale_testlibs").addHandler(handler)
        try:
            flag = rollprobe.getS3TestResults(
                s3, SimpleNamespace(test_config=str(self.work / "nat/out.json"), s3_bucket=BUCKET)
            )
        finally:
            logging.getLogger("brimvale_testlibs").removeHandler(handler)
        return flag == 0, "\n".join([f"getS3TestResults: {flag}", *lines])

    def run(self):
        """Runs the cycle up to its first failing step: (failed step or None, output)."""
        for name, step in self.steps():
            ok, output = step()
            if not ok:
                return name, output
        return None, ""

    def leftovers(self):
        ec2 = self.client("ec2", self.keys["admin"])
        live = ["pending", "running", "stopping", "stopped"]
        res = ec2.describe_instances(
            Filters=[
                {"Name": "tag:Name", "Values": ["brimvale-test-ec2"]},
                {"Name": "instance-state-name", "Values": live},
            ]
        )
        groups = [
            g["GroupName"] for g in ec2.describe_security_groups()["SecurityGroups"] if g["GroupName"] != "default"
        ]
        return [i["InstanceId"] for r in res["Reservations"] for i in r["Instances"]] + groups


@pytest.fixture(scope="module")
def account(http_service_module):
    acct = Account()
    acct.echo_url = http_service_module
    yield acct
    acct.stop()


@pytest.fixture(scope="module")
def http_service_module():
    from emulators import echo

    srv, url = echo.start()
    yield url
    srv.shutdown()
    srv.server_close()


def test_cycle_passes_with_the_shipped_policies(account, tmp_path):
    account.prepare(identity_policies(), tmp_path)
    failed, output = account.run()
    assert failed is None, f"{failed}: {output[-3000:]}"
    assert account.leftovers() == []


@pytest.mark.parametrize("action", [a for a in all_actions() if a not in NOT_ENFORCEABLE])
def test_every_action_is_needed(account, tmp_path, action):
    account.prepare(identity_policies(drop=action), tmp_path)
    failed, output = account.run()
    assert failed is not None, f"the cycle passed without {action}"
    if action.startswith("s3:"):
        # S3 answers a HEAD without a body: "Forbidden" is all it says.
        assert any(t in output for t in ("AccessDenied", "Access Denied", "Forbidden")), f"{failed}: {output[-2000:]}"
    else:
        assert f"is not authorized to perform: {action}" in output, f"{failed}: {output[-2000:]}"
    assert "Traceback" not in output, output[-3000:]


def test_not_enforceable_actions_are_shipped():
    shipped = set(all_actions())
    assert set(NOT_ENFORCEABLE) <= shipped
