"""Sessions, the workflow account and the key download."""

import json
import logging
import os
import stat

import boto3
import pytest
from conftest import REGION, nat_record, run_main

from brimvale_testlibs.bin import rollprobe

KEY = "-----BEGIN RSA PRIVATE KEY-----\nMIIEabc\n-----END RSA PRIVATE KEY-----"


@pytest.fixture
def profiles(tmp_path, monkeypatch):
    creds = tmp_path / "credentials"
    creds.write_text("[ops]\naws_access_key_id = AKIAOPS\naws_secret_access_key = opssecret\n")
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(creds))
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "config"))
    return creds


@pytest.mark.parametrize("profile", [None, "ops"])
def test_assumed_role_session(aws, profiles, profile):
    arn = "arn:aws:iam::123456789012:role/deployer"
    session = rollprobe.start_aws_session(arn, profile=profile)
    assert isinstance(session, boto3.session.Session)
    who = session.client("sts", region_name=REGION).get_caller_identity()["Arn"]
    assert who.endswith(":assumed-role/deployer/Brimvale_Workflow")
    assert session.get_credentials().token  # temporary credentials


def test_unknown_profile_is_not_caught(aws, profiles):
    from botocore.exceptions import ProfileNotFound

    with pytest.raises(ProfileNotFound):
        rollprobe.start_aws_session("arn:aws:iam::123456789012:role/x", profile="nope")


@pytest.fixture
def metadata(http_service, monkeypatch):
    def start(doc_status=200, token=True):
        routes = {
            ("GET", "/latest/dynamic/instance-identity/document"): (
                doc_status,
                {"accountId": "111122223333", "region": "eu-west-1"},
            )
        }
        if token:
            routes[("PUT", "/latest/api/token")] = (200, "tok-1")
        srv = http_service(routes)
        monkeypatch.setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", srv.url + "/")
        return srv

    return start


@pytest.mark.parametrize("token", [True, False])
def test_identity_document_with_and_without_token(metadata, token):
    srv = metadata(token=token)
    assert rollprobe.get_aws_metadata()["accountId"] == "111122223333"
    get = [r for r in srv.requests if r[0] == "GET"][0]
    assert (get[2].get("X-aws-ec2-metadata-token") == "tok-1") is token


def test_identity_document_refused_or_unanswered(metadata, monkeypatch, caplog):
    metadata(doc_status=404)
    with pytest.raises(SystemExit) as ended:
        rollprobe.get_aws_metadata()
    assert ended.value.code == 1
    assert "  **Error** failed to deduce workflow account number from meta data" in caplog.messages
    monkeypatch.setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9")
    with pytest.raises(SystemExit):
        rollprobe.get_aws_metadata()


def test_key_download_is_private(aws, tmp_path, monkeypatch, args_factory, caplog):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "k1").write_text("old")
    os.chmod(tmp_path / "k1", 0o644)
    aws.ssm.put_parameter(Name="/brimvale/workflow/secrets/k1", Value=KEY, Type="SecureString")
    caplog.set_level(logging.INFO)
    rollprobe.getPemKeyFromSSM(aws.ssm, "/brimvale/workflow/secrets/k1", args_factory(key_name="k1"))
    assert (tmp_path / "k1").read_text() == KEY
    assert stat.S_IMODE(os.stat(tmp_path / "k1").st_mode) == 0o600
    assert "- Download pem key /brimvale/workflow/secrets/k1 from SSM" in caplog.messages


@pytest.mark.parametrize(
    "text,account,region,asks_metadata",
    [
        ("wfrole", "111122223333", "eu-west-1", True),
        ("wfrole,999988887777", "111122223333", "eu-west-1", True),
        ("wfrole,444455556666,us-west-2", "444455556666", "us-west-2", False),
    ],
)
def test_workflow_account_forms(
    aws, topology, metadata, tmp_path, monkeypatch, caplog, sleeps, echo_ip, text, account, region, asks_metadata
):
    monkeypatch.chdir(tmp_path)
    srv = metadata()
    rollprobe.start_aws_session(f"arn:aws:iam::{account}:role/wfrole").client("ssm", region_name=region).put_parameter(
        Name="/brimvale/workflow/secrets/wfkey", Value=KEY, Type="SecureString"
    )
    (tmp_path / "in.json").write_text(json.dumps([nat_record(*topology.pairs[0])]))
    caplog.set_level(logging.INFO)
    status = run_main(
        rollprobe,
        monkeypatch,
        [
            "--test_config",
            "in.json",
            "--output_test_config",
            "out.json",
            "--backup_folder",
            "b",
            "--region",
            REGION,
            "--workflow_account_role",
            text,
            "--key_name",
            "wfkey",
            "--dry_run",
        ],
    )
    assert status == 0
    assert f"- Use role arn:aws:iam::{account}:role/wfrole for SSM access" in caplog.messages
    assert bool(srv.requests) is asks_metadata
    assert (tmp_path / "wfkey").read_text() == KEY  # read from SSM in `region`
    assert stat.S_IMODE(os.stat(tmp_path / "wfkey").st_mode) == 0o600


def test_revert_never_reads_workflow_options(aws, topology, metadata, tmp_path, monkeypatch, caplog):
    monkeypatch.chdir(tmp_path)
    srv = metadata()
    (tmp_path / "in.json").write_text(json.dumps([nat_record(*topology.pairs[0])]))
    status = run_main(
        rollprobe,
        monkeypatch,
        [
            "--revert",
            "--test_config",
            "in.json",
            "--backup_folder",
            "b",
            "--region",
            REGION,
            "--workflow_account_role",
            "wfrole",
            "--key_name",
            "wfkey",
        ],
    )
    assert status == 0
    assert srv.requests == []
    assert not (tmp_path / "wfkey").exists()
